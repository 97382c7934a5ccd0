#include "camera-extension/pipewire/CameraWireConverter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace velmora {
namespace {

AVPixelFormat avFormat(CameraWireFormat format)
{
    switch (format) {
    case CameraWireFormat::nv12: return AV_PIX_FMT_NV12;
    case CameraWireFormat::i420: return AV_PIX_FMT_YUV420P;
    case CameraWireFormat::yuy2: return AV_PIX_FMT_YUYV422;
    }
    return AV_PIX_FMT_NONE;
}

} // namespace

std::size_t cameraWireRowBytes(CameraWireFormat format, int width)
{
    return format == CameraWireFormat::yuy2 ? std::size_t(width) * 2 : std::size_t(width);
}

std::size_t cameraWireFrameBytes(CameraWireFormat format, int width, int height)
{
    const auto luma = std::size_t(width) * std::size_t(height);
    return format == CameraWireFormat::yuy2 ? luma * 2 : luma + luma / 2;
}

struct CameraWireConverter::Impl {
    SwsContext* context = nullptr;
};

CameraWireConverter::CameraWireConverter() : impl_(std::make_unique<Impl>()) {}

CameraWireConverter::~CameraWireConverter() { sws_freeContext(impl_->context); }

bool CameraWireConverter::convert(const PixelBuffer& image, CameraWireFormat format, std::uint8_t* out)
{
    if (image.format() != PixelFormat::bgra) return false;
    const int width = image.width();
    const int height = image.height();
    // Same size in and out: the point sampler is the cheapest and loses nothing but chroma
    // siting, which 4:2:0 readers do not agree on anyway.
    impl_->context = sws_getCachedContext(impl_->context, width, height, AV_PIX_FMT_BGRA, width, height,
                                          avFormat(format), SWS_POINT, nullptr, nullptr, nullptr);
    if (!impl_->context) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, video-range YUV out, both through the BT.709 matrix.
    sws_setColorspaceDetails(impl_->context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);

    const std::uint8_t* source[4] = {image.plane(0).data, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {int(image.plane(0).stride), 0, 0, 0};
    std::uint8_t* target[4] = {out, nullptr, nullptr, nullptr};
    int targetStride[4] = {int(cameraWireRowBytes(format, width)), 0, 0, 0};
    const auto luma = std::size_t(width) * std::size_t(height);
    if (format == CameraWireFormat::nv12) {
        target[1] = out + luma;
        targetStride[1] = width;
    } else if (format == CameraWireFormat::i420) {
        target[1] = out + luma;
        target[2] = out + luma + luma / 4;
        targetStride[1] = targetStride[2] = width / 2;
    }
    return sws_scale(impl_->context, source, sourceStride, 0, height, target, targetStride) == height;
}

} // namespace velmora
