// The video end of the playback chain: turns the Annex-B access units the MPEG-TS reader
// extracts into compressed sample buffers (4-byte length-prefixed NAL units with a format
// description built from the stream's parameter sets), marked for immediate display.
// VideoSampleDecoder turns those into pictures.
//
// Runs on the thread that delivers access units and calls onSampleBuffer there, before
// decode() returns. No lock: one thread at a time.
#pragma once

#include "Velmora/media/TransportProfile.h"
#include "Velmora/platform/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class VideoDecoderVT {
public:
    using VideoCodec = TransportProfile::VideoCodec;
    using Bytes = std::vector<std::uint8_t>;

    explicit VideoDecoderVT(VideoCodec codec);

    /// Receives each finished sample buffer.
    std::function<void(const SampleBufferRef&)> onSampleBuffer;

    /// One access unit in Annex-B form and its time in 90 kHz ticks.
    void decode(std::span<const std::uint8_t> data, std::int64_t pts);

    VideoCodec codec() const { return codec_; }
    /// The current format description; none until a complete set of parameter sets arrived.
    const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return formatDescription_; }

    /// The NAL units of an Annex-B stream, each copied without its start code.
    static std::vector<Bytes> splitAnnexB(std::span<const std::uint8_t> data);

private:
    void rebuildFormatDescription();
    std::shared_ptr<const VideoFormatDescription> makeFormatDescription(std::vector<Bytes> sets) const;
    SampleBufferRef makeSampleBuffer(const std::vector<Bytes>& nals, std::int64_t pts) const;

    VideoCodec codec_;
    std::shared_ptr<const VideoFormatDescription> formatDescription_;
    std::optional<Bytes> sps_;
    std::optional<Bytes> pps_;
    std::optional<Bytes> vps_; // HEVC only
};

} // namespace velmora
