/*
 * Builds a black picture in the size and format of a camera frame and wraps it in a sample with
 * that frame's timing. The picture is filled once and kept, so later frames of the same shape cost
 * only a new sample.
 */
#include "Velmora/capture/CallCameraPrivacy.h"

#include <algorithm>
#include <optional>
#include <cstring>

namespace velmora {
namespace {

// Black for each handled format: the luma value and the neutral chroma value, per sample.
struct BlackLevels {
    std::uint16_t luma;
    std::uint16_t chroma;
};

std::optional<BlackLevels> blackLevels(PixelFormat format)
{
    switch (format) {
    case PixelFormat::nv12VideoRange: return BlackLevels{16, 128};
    case PixelFormat::nv12FullRange: return BlackLevels{0, 128};
    case PixelFormat::p010VideoRange: return BlackLevels{4096, 32768}; // 64 and 512 in the upper ten bits
    case PixelFormat::p010FullRange: return BlackLevels{0, 32768};
    // Has no luma and chroma planes to fill, so it yields no levels and blackFrame returns no
    // sample.
    case PixelFormat::bgra: break;
    }
    return std::nullopt;
}

// Covers the stride padding as well as the visible samples. In the eight-bit formats Cb and Cr
// share one neutral value, so a bytewise set suits the interleaved plane too.
void fill(const PixelBuffer::Plane& plane, std::uint16_t value, bool tenBit)
{
    const std::size_t bytes = plane.stride * std::size_t(plane.height);
    if (!plane.data) return;
    if (!tenBit) {
        std::memset(plane.data, value, bytes);
        return;
    }
    if (bytes < 2) return;
    std::fill_n(reinterpret_cast<std::uint16_t*>(plane.data), bytes / 2, value);
}

} // namespace

SampleBufferRef CallCameraPrivacy::blackFrame(const SampleBuffer& cameraFrame)
{
    const PixelBufferRef& image = cameraFrame.imageBuffer();
    if (!image) return nullptr;
    const bool cached = black_ && black_->width() == image->width() && black_->height() == image->height() &&
                        black_->format() == image->format();
    if (!cached) {
        // Dropped before any step that can fail, so an unsupported format or a failed creation
        // leaves the cache empty rather than holding the old shape.
        black_.reset();
        const auto levels = blackLevels(image->format());
        if (!levels) return nullptr;
        PixelBufferRef picture = PixelBuffer::create(image->width(), image->height(), image->format());
        if (!picture) return nullptr;
        const bool tenBit = isTenBit(image->format());
        fill(picture->plane(0), levels->luma, tenBit);
        fill(picture->plane(1), levels->chroma, tenBit);
        picture->colorTags = image->colorTags;
        picture->attachments = image->attachments;
        black_ = std::move(picture);
    }
    SampleTiming timing;
    timing.duration = cameraFrame.duration();
    timing.presentationTimeStamp = cameraFrame.presentationTimeStamp();
    return SampleBuffer::makeImage(black_, timing);
}

} // namespace velmora
