// Decodes compressed video samples (as VideoDecoderVT and VideoEncoderVT make them) into
// picture samples: the platform's picture decoder, with each picture carrying its sample's
// timing and attachments.
//
// Pictures come out as NV12 (8-bit streams) or P010 (10-bit streams) at the stream's range,
// tagged with the stream's colour description. Not thread-safe: one thread at a time.
#pragma once

#include "Velmora/platform/SampleBuffer.h"
#include "Velmora/platform/VideoPictureDecoder.h"

#include <cstdint>

namespace velmora {

class VideoSampleDecoder {
public:
    VideoSampleDecoder();

    /// The picture of one compressed sample, or null (not decodable, or no picture yet).
    /// A new format description restarts the decoder with its parameter sets.
    SampleBufferRef decode(const SampleBuffer& sample);

    /// Samples that could not be decoded (a sample that has no picture yet is no failure).
    std::int64_t failedCount() const { return failed_; }

private:
    VideoPictureDecoder decoder_;
    std::int64_t failed_ = 0;
};

} // namespace velmora
