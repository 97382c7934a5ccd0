#include "Velmora/platform/SampleBufferDisplayLayer.h"

#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "base/Log.h"

namespace velmora {
namespace {

// Decoded pictures waiting in the view plus the one being filled.
constexpr int poolBuffers = 4;

} // namespace

SampleBufferDisplayLayer::SampleBufferDisplayLayer()
    : decoder_(std::make_unique<VideoPictureDecoder>(poolBuffers, "[SampleBufferDisplayLayer]"))
{
}

SampleBufferDisplayLayer::~SampleBufferDisplayLayer() = default;

void SampleBufferDisplayLayer::enqueue(const SampleBufferRef& sample)
{
    if (!sample || status_ == Status::failed) return;
    if (sample->kind() == SampleBuffer::Kind::image) {
        show(sample->imageBuffer());
        status_ = Status::rendering;
    } else if (sample->kind() == SampleBuffer::Kind::compressedVideo) {
        // Timed against the stream, as the player decodes (HEVC's threads follow how it keeps up).
        auto picture = decoder_->decodeInTime(*sample);
        if (!picture) {
            status_ = Status::failed;
            log::line("[SampleBufferDisplayLayer] " + picture.error().message);
            return;
        }
        if (*picture) show(std::move(*picture));
        status_ = Status::rendering;
    }
}

void SampleBufferDisplayLayer::flush()
{
    decoder_->flush();
    status_ = Status::unknown;
}

void SampleBufferDisplayLayer::flushAndRemoveImage()
{
    flush();
    show(nullptr);
}

void SampleBufferDisplayLayer::show(PixelBufferRef image)
{
    image_ = std::move(image);
    ++imageGeneration_;
}

} // namespace velmora
