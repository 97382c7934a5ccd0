/*
 * Builds samples of three kinds, each factory filling a fresh object and returning it as a pointer
 * to const, so the fields are settled before anyone shares it. The kind is set together with its
 * payload, which pcm() relies on.
 */
#include "mediatypes/SampleBuffer.h"

namespace velmora {

SampleBufferRef SampleBuffer::makeImage(PixelBufferRef image, SampleTiming timing, Attachments attachments)
{
    if (!image) return nullptr;
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->kind_ = Kind::image;
    s->image_ = std::move(image);
    s->timing_ = timing;
    s->attachments_ = std::move(attachments);
    return s;
}

SampleBufferRef SampleBuffer::makeAudio(PCMBuffer pcm, SampleTiming timing)
{
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->kind_ = Kind::audio;
    s->pcm_ = std::move(pcm);
    s->timing_ = timing;
    return s;
}

SampleBufferRef SampleBuffer::makeCompressed(std::vector<std::uint8_t> data,
                                             std::shared_ptr<const VideoFormatDescription> format, SampleTiming timing,
                                             Attachments attachments)
{
    // Without a description the bytes could not be decoded; empty data is still accepted.
    if (!format) return nullptr;
    std::shared_ptr<SampleBuffer> s(new SampleBuffer());
    s->kind_ = Kind::compressedVideo;
    s->data_ = std::move(data);
    s->format_ = std::move(format);
    s->timing_ = timing;
    s->attachments_ = std::move(attachments);
    return s;
}

} // namespace velmora
