/*
 * Supplies the two steps CaptureOutput::deliver() leaves to its subclasses: transformAtCapture()
 * reads the mirroring switch as the buffer arrives, and prepare() flips the picture later on the
 * delegate's queue. The switch lives in connection_, which has its own mutex because setters and
 * stream threads both reach it.
 */
#include "Velmora/platform/CaptureVideoDataOutput.h"

#include <cstring>

namespace velmora {
namespace {

// A left-right mirror of a bi-planar 4:2:0 picture (8-bit samples, CbCr pairs kept together).
PixelBufferRef mirrored(const PixelBuffer& src)
{
    if (src.format() != PixelFormat::nv12VideoRange && src.format() != PixelFormat::nv12FullRange) return nullptr;
    auto dst = PixelBuffer::create(src.width(), src.height(), src.format());
    if (!dst) return nullptr;
    const auto& sy = src.plane(0);
    const auto& dy = dst->plane(0);
    for (int row = 0; row < sy.height; ++row) {
        // Each row is located by its own plane's stride, as the two buffers may pad rows
        // differently.
        const std::uint8_t* in = sy.data + row * sy.stride;
        std::uint8_t* out = dy.data + row * dy.stride;
        for (int x = 0; x < sy.width; ++x) out[x] = in[sy.width - 1 - x];
    }
    const auto& sc = src.plane(1);
    const auto& dc = dst->plane(1);
    for (int row = 0; row < sc.height; ++row) {
        const std::uint8_t* in = sc.data + row * sc.stride;
        std::uint8_t* out = dc.data + row * dc.stride;
        // The width here counts CbCr pairs. With 3 pairs, x = 0 copies bytes 4 and 5 to 0 and 1;
        // reversing single bytes would swap Cb and Cr.
        for (int x = 0; x < sc.width; ++x) {
            out[2 * x] = in[2 * (sc.width - 1 - x)];
            out[2 * x + 1] = in[2 * (sc.width - 1 - x) + 1];
        }
    }
    dst->colorTags = src.colorTags;
    dst->attachments = src.attachments;
    return dst;
}

} // namespace

CaptureVideoDataOutput::CaptureVideoDataOutput() : CaptureOutput(CaptureMediaType::video, "CaptureVideoDataOutput", 8) {}

std::optional<CaptureVideoDataOutput::Connection> CaptureVideoDataOutput::connection() const
{
    std::lock_guard lock(connectionMutex_);
    return connection_;
}

void CaptureVideoDataOutput::setConnection(std::optional<Connection> connection)
{
    std::lock_guard lock(connectionMutex_);
    connection_ = connection;
}

int CaptureVideoDataOutput::transformAtCapture() const
{
    std::lock_guard lock(connectionMutex_);
    return connection_ && connection_->isVideoMirrored ? 1 : 0;
}

// Falls back to the unmirrored buffer when the format is unsupported or no destination can be
// created. The source is never altered, since other outputs and observers may share it.
SampleBufferRef CaptureVideoDataOutput::prepare(const SampleBufferRef& buffer, int transform)
{
    if (transform != 1 || !buffer || !buffer->imageBuffer()) return buffer;
    auto flipped = mirrored(*buffer->imageBuffer());
    if (!flipped) return buffer;
    return SampleBuffer::makeImage(flipped, buffer->timing(), buffer->attachments());
}

} // namespace velmora
