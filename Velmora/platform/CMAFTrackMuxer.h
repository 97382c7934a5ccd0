// One track cut into CMAF fragments in memory: the stand-in for the platform's asset writer
// in segment output mode. It writes no file; it hands out an initialization segment (ftyp
// with the "cmfc" brand, and the moov) and then media segments (moof + mdat), each with the
// media time it covers.
//
// A video track passes compressed samples through unchanged and cuts a segment at the first
// key frame at or past `segmentDuration` since the last cut. An audio track encodes the PCM
// it is handed to AAC-LC and cuts a segment once `segmentDuration` of sound is gathered.
// Decode times are media times counted from `timelineZero` (by default the capture clock's
// own zero), so the tracks of one take share a timeline: each track's first fragment starts
// at its first sample's media time (for audio: that time less the AAC encoder's priming, so
// decoded sound lines up with its capture times; see trackStart()), and a reader that places
// the tracks by their own decode times alone lines sound and picture up. No edit list: the
// fragments' decode times say it all.
//
// Not thread-safe: the owner's queue is the guard. The callbacks run inside the calls.
#pragma once

#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PCMBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace velmora {

class CMAFTrackMuxer {
public:
    struct VideoTrack {
        std::shared_ptr<const VideoFormatDescription> format;
    };
    struct AudioTrack {
        int sampleRate = 48000;
        int channels = 2;
        std::int64_t bitrate = 128000;
    };
    struct Settings {
        std::variant<VideoTrack, AudioTrack> track;
        double segmentDuration = 2.0;
        /// The media time of the first sample.
        MediaTime start = MediaTime::zero();
        /// The media time of decode time 0, the same for every track of a take. A track that
        /// would begin before it (audio priming right at the clock's start) begins at it.
        MediaTime timelineZero = MediaTime::zero();
    };
    struct Output {
        std::function<void(std::vector<std::uint8_t>)> initSegment;
        /// Bytes and the seconds of media the segment holds.
        std::function<void(std::vector<std::uint8_t>, double)> mediaSegment;
    };

    /// Opens the muxer and emits the initialization segment, or an error in the domain
    /// "CMAFTrackMuxer" with the library's text.
    static Result<std::unique_ptr<CMAFTrackMuxer>> open(const Settings& settings, Output output);

    virtual ~CMAFTrackMuxer() = default;
    /// One compressed sample (length-prefixed NAL units, "NotSync" on non-key frames).
    virtual Result<void> appendVideo(const SampleBuffer& sample) = 0;
    /// PCM of any layout this layer converts (resampled to the track's rate and channels).
    virtual Result<void> appendAudio(const PCMBuffer& pcm) = 0;
    /// Writes what is held back and cuts the last segment. Nothing is taken afterwards.
    virtual Result<void> finish() = 0;
    /// The media time of the track's first decode time (for audio the first priming sample).
    virtual MediaTime trackStart() const = 0;
};

} // namespace velmora
