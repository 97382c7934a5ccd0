/*
 * Answers what a pixel format's code, planes, sample sizes and range are, holding no state.
 * Several answers work by exclusion from bgra, so a new format would count as bi-planar by
 * default.
 */
#include "mediatypes/PixelFormat.h"

namespace velmora {

std::string fourCCString(PixelFormat format)
{
    const auto v = static_cast<std::uint32_t>(format);
    // High byte first, undoing fourCC(): 0x34323076 gives "420v".
    return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

std::optional<PixelFormat> pixelFormatFromFourCC(std::uint32_t code)
{
    // A format left out of this list comes back as nullopt even though the enum has it.
    for (auto f : {PixelFormat::nv12VideoRange, PixelFormat::nv12FullRange, PixelFormat::p010VideoRange,
                   PixelFormat::p010FullRange, PixelFormat::bgra}) {
        if (static_cast<std::uint32_t>(f) == code) return f;
    }
    return std::nullopt;
}

int planeCount(PixelFormat format) { return format == PixelFormat::bgra ? 1 : 2; }

int bytesPerPixel(PixelFormat format, int plane)
{
    switch (format) {
    case PixelFormat::bgra: return 4;
    case PixelFormat::nv12VideoRange:
    // The chroma unit is a CbCr pair: 1920 pixels across make 960 pairs of 2 bytes.
    case PixelFormat::nv12FullRange: return plane == 0 ? 1 : 2;
    case PixelFormat::p010VideoRange:
    case PixelFormat::p010FullRange: return plane == 0 ? 2 : 4;
    }
    return 0;
}

bool isBiPlanarYCbCr(PixelFormat format) { return format != PixelFormat::bgra; }

bool isTenBit(PixelFormat format)
{
    return format == PixelFormat::p010VideoRange || format == PixelFormat::p010FullRange;
}

bool isFullRange(PixelFormat format)
{
    return format == PixelFormat::nv12FullRange || format == PixelFormat::p010FullRange || format == PixelFormat::bgra;
}

} // namespace velmora
