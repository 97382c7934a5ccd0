// Our pixel formats in libav's terms, for the code that hands pictures to FFmpeg.
#pragma once

#include "Velmora/platform/PixelFormat.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace velmora {

/// NV12 and P010 (either range) and BGRA; the range travels separately.
inline AVPixelFormat libavPixelFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::nv12VideoRange:
    case PixelFormat::nv12FullRange: return AV_PIX_FMT_NV12;
    case PixelFormat::p010VideoRange:
    case PixelFormat::p010FullRange: return AV_PIX_FMT_P010LE;
    case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

} // namespace velmora
