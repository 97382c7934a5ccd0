/*
 * Builds the camera's format list and answers questions about its entries. Position identifies a
 * format, so table order fixes the indices: the BGRA sizes take 0 to 5, the HDR ones 6 to 9. The
 * lookup turns a pixel format and size back into such an index, or none.
 */
#include "camera-extension/contract/CameraFormatList.h"

namespace velmora {

std::shared_ptr<const CameraFormatList> makeCameraFormatList()
{
    struct Size {
        int width, height;
    };
    struct HDRSize {
        int width, height;
        bool pq;
    };
    static constexpr Size bgraSizes[] = {{1920, 1080}, {1080, 1920}, {1280, 720}, {720, 1280}, {3840, 2160}, {2160, 3840}};
    static constexpr HDRSize hdrSizes[] = {{3840, 2160, false}, {3840, 2160, true}, {1920, 1080, false}, {1920, 1080, true}};

    auto list = std::make_shared<CameraFormatList>();
    for (const auto& size : bgraSizes) {
        list->push_back(CameraStreamFormat{PixelFormat::bgra, size.width, size.height, std::nullopt});
    }
    for (const auto& size : hdrSizes) {
        const ColorTags tags{ColorPrimaries::bt2020, size.pq ? TransferFunction::pq : TransferFunction::hlg,
                             YCbCrMatrix::bt2020};
        list->push_back(CameraStreamFormat{PixelFormat::p010VideoRange, size.width, size.height, tags});
    }
    return list;
}

std::optional<int> cameraFormatIndex(const CameraFormatList& formats, PixelFormat pixelFormat, int width, int height,
                                     std::optional<int> preferred)
{
    auto matches = [&](const CameraStreamFormat& f) {
        return f.pixelFormat == pixelFormat && f.width == width && f.height == height;
    };
    // HLG and PQ entries share pixel format and size, so only the preferred index separates them:
    // P010 at 3840x2160 with 7 preferred stays 7 (PQ), but without a matching preference the scan
    // gives 6 (HLG).
    if (preferred && *preferred >= 0 && *preferred < int(formats.size()) && matches(formats[*preferred])) {
        return preferred;
    }
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (matches(formats[i])) return int(i);
    }
    return std::nullopt;
}

bool cameraFormatTakesDrawing(const CameraStreamFormat& format, PixelFormat drawn)
{
    // The NV12 exception is one-way and for BGRA only; a P010 format takes just P010.
    return drawn == format.pixelFormat || (format.pixelFormat == PixelFormat::bgra && drawn == PixelFormat::nv12VideoRange);
}

} // namespace velmora
