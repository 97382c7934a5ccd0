#include "Velmora/media/VideoSampleDecoder.h"

namespace velmora {

// Eight pictures may wait downstream (an encoder, a measurement) while the next is filled.
VideoSampleDecoder::VideoSampleDecoder() : decoder_(8, "[VideoSampleDecoder]") {}

SampleBufferRef VideoSampleDecoder::decode(const SampleBuffer& sample)
{
    auto picture = decoder_.decode(sample);
    if (!picture) {
        ++failed_;
        return nullptr;
    }
    if (!*picture) return nullptr;
    return SampleBuffer::makeImage(std::move(*picture), sample.timing(), sample.attachments());
}

} // namespace velmora
