// One track of a take cut into CMAF fragments in memory: an initialization segment, then
// numbered media segments of a preferred length, each handed out as bytes with its index and
// duration. It writes no file; the owner stages and uploads what it receives (CMAFRecorder,
// CMAFProgramDelivery). A take uses one writer for video (compressed samples passed through)
// and optionally one for audio (PCM encoded to AAC). The muxing is the platform's
// CMAFTrackMuxer.
//
// Threads: the writer owns the serial queue "io.velmora.transport.broadcast.cmaf". append()
// posts there and returns at once; finish() and firstSampleTime() run there synchronously
// (never call them from the queue or from the callbacks). The callbacks run on the queue.
#pragma once

#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CMAFTrackMuxer;

class CMAFSegmentWriter : public std::enable_shared_from_this<CMAFSegmentWriter> {
public:
    /// Compressed video samples, passed through.
    static std::shared_ptr<CMAFSegmentWriter> video(double segmentDuration);
    /// PCM samples encoded to AAC at `bitrate`, at the first sample's rate and channel count.
    static std::shared_ptr<CMAFSegmentWriter> audio(std::int64_t bitrate, double segmentDuration);
    ~CMAFSegmentWriter();
    CMAFSegmentWriter(const CMAFSegmentWriter&) = delete;
    CMAFSegmentWriter& operator=(const CMAFSegmentWriter&) = delete;

    std::function<void(std::vector<std::uint8_t>)> onInitSegment;
    /// Index (0, 1, 2, ... in output order), seconds, bytes.
    std::function<void(std::int64_t, double, std::vector<std::uint8_t>)> onMediaSegment;
    std::function<void(const std::string&)> onError;

    /// Queues one sample; dropped once finished.
    void append(SampleBufferRef sample);
    /// Cuts and hands out the last segment, then releases the muxer; later samples are dropped.
    void finish();
    /// The media time at the track's zero (for audio, ahead of the first sample by the AAC
    /// priming); none before the first sample.
    std::optional<MediaTime> firstSampleTime();
    double segmentDurationSeconds() const { return segmentDuration_; }

private:
    enum class Kind { video, audio };
    CMAFSegmentWriter(Kind kind, std::int64_t bitrate, double segmentDuration);
    void perform(const SampleBufferRef& sample);
    Result<void> appendAudio(const SampleBuffer& sample);
    bool start(const SampleBufferRef& sample);
    void report(const std::string& text)
    {
        if (onError) onError(text);
    }

    const Kind kind_;
    const std::int64_t bitrate_;
    const double segmentDuration_;
    // Owned by queue_.
    std::unique_ptr<CMAFTrackMuxer> muxer_;
    std::int64_t nextMediaSegmentIndex_ = 0;
    bool failed_ = false;
    bool finished_ = false;
    std::optional<MediaTime> firstSampleTime_;
    // Audio: the first sample's time and the seconds of sound handed to the muxer since, so
    // a stall between microphone buffers is filled with silence and later sound keeps its time.
    MediaTime audioStart_;
    double audioFedSeconds_ = 0;
    std::string errorText_;
    DispatchQueue queue_{"io.velmora.transport.broadcast.cmaf"}; // last: drained first on destruction
};

} // namespace velmora
