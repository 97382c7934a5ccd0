// Decodes compressed video samples (as VideoDecoderVT and VideoEncoderVT make them) into
// pictures, with libavcodec's H.264 and HEVC decoders: the part of a display layer that
// turns samples into images.
//
// Pictures come out as NV12 (8-bit streams) or P010 (10-bit streams) at video range, tagged
// with the stream's colour description, carrying the sample's timing and attachments.
// Not thread-safe: one thread at a time (the player's).
#pragma once

#include "Velmora/platform/PixelBuffer.h"
#include "Velmora/platform/SampleBuffer.h"

#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace velmora {

class VideoSampleDecoder {
public:
    VideoSampleDecoder();
    ~VideoSampleDecoder();
    VideoSampleDecoder(const VideoSampleDecoder&) = delete;
    VideoSampleDecoder& operator=(const VideoSampleDecoder&) = delete;

    /// The picture of one compressed sample, or null (not decodable, or no picture yet).
    /// A new format description restarts the decoder with its parameter sets.
    SampleBufferRef decode(const SampleBuffer& sample);

    /// Samples that could not be decoded.
    std::int64_t failedCount() const { return failed_; }

private:
    bool open(const VideoFormatDescription& description);
    void close();
    PixelBufferRef picture(const AVFrame& frame);

    std::shared_ptr<const VideoFormatDescription> description_;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::unique_ptr<PixelBufferPool> pool_;
    std::int64_t failed_ = 0;
};

} // namespace velmora
