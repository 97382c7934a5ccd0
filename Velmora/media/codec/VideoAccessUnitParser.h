// The video end of the playback chain: turns the Annex-B access units the MPEG-TS reader
// extracts into compressed sample buffers (the picture's NAL units, still Annex-B, each behind a
// four-byte start code, with a format description built from the stream's parameter sets, which
// the sample itself leaves out), marked for immediate display and, when
// they are not key frames, "NotSync". VideoSampleDecoder turns those into pictures.
//
// After a lost access unit the owner calls waitForKeyFrame(): every inter frame up to the next
// key frame (H.264 IDR, HEVC IRAP) would be predicted from a picture the decoder never had, so
// they are dropped here, before any consumer sees them.
//
// Runs on the thread that delivers access units and calls onCompressedSample there, before
// parse() returns. No lock: one thread at a time.
#pragma once

#include "Velmora/media/TransportProfile.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class VideoAccessUnitParser {
public:
    using VideoCodec = TransportProfile::VideoCodec;
    using Bytes = std::vector<std::uint8_t>;

    explicit VideoAccessUnitParser(VideoCodec codec);

    /// Receives each finished compressed sample.
    std::function<void(const SampleBufferRef&)> onCompressedSample;

    /// One access unit in Annex-B form and its time in 90 kHz ticks.
    void parse(std::span<const std::uint8_t> data, std::int64_t pts);

    /// Drops access units up to the next key frame; parameter sets are still taken.
    void waitForKeyFrame() { awaitingKeyFrame_ = true; }
    bool awaitingKeyFrame() const { return awaitingKeyFrame_; }
    /// Access units dropped while waiting for a key frame, since creation.
    std::uint64_t skippedFrames() const { return skippedFrames_; }

    VideoCodec codec() const { return codec_; }
    /// The current format description; none until a complete set of parameter sets arrived.
    const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return formatDescription_; }

    /// The NAL units of an Annex-B stream, each copied without its start code.
    static std::vector<Bytes> splitAnnexB(std::span<const std::uint8_t> data);
    /// True for the NAL types a decoder can start at: IDR slices (H.264 5), IRAP pictures
    /// (HEVC 16 to 23: BLA, IDR, CRA and the reserved IRAP types).
    static bool isKeyFrameType(int nalType, VideoCodec codec);

private:
    void rebuildFormatDescription();
    std::shared_ptr<const VideoFormatDescription> makeFormatDescription(std::vector<Bytes> sets) const;
    SampleBufferRef makeSampleBuffer(const std::vector<std::span<const std::uint8_t>>& nals, std::int64_t pts,
                                     bool keyFrame) const;

    VideoCodec codec_;
    std::shared_ptr<const VideoFormatDescription> formatDescription_;
    std::optional<Bytes> sps_;
    std::optional<Bytes> pps_;
    std::optional<Bytes> vps_; // HEVC only
    bool awaitingKeyFrame_ = false;
    std::uint64_t skippedFrames_ = 0;
};

} // namespace velmora
