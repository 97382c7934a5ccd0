// Pixel formats and colour tags of the pictures that travel through the media road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

constexpr std::uint32_t fourCC(char a, char b, char c, char d)
{
    return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
           (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

/// The formats the platform hands around, named by their four-character codes.
enum class PixelFormat : std::uint32_t {
    nv12VideoRange = fourCC('4', '2', '0', 'v'), // 8-bit 4:2:0, Y plane + interleaved CbCr, 16-235
    nv12FullRange = fourCC('4', '2', '0', 'f'),  // 8-bit 4:2:0, full range
    p010VideoRange = fourCC('x', '4', '2', '0'), // 10-bit 4:2:0 in the high bits of 16-bit words, video range
    p010FullRange = fourCC('x', 'f', '2', '0'),  // 10-bit 4:2:0, full range
    bgra = fourCC('B', 'G', 'R', 'A'),           // 8-bit packed B, G, R, A
};

/// The four-character code as text ("420v").
std::string fourCCString(PixelFormat format);
std::optional<PixelFormat> pixelFormatFromFourCC(std::uint32_t code);

int planeCount(PixelFormat format);
/// Bytes per sample of one component in a plane (1 for 8-bit, 2 for 10-bit, 4 for BGRA pixels).
int bytesPerPixel(PixelFormat format, int plane);
bool isBiPlanarYCbCr(PixelFormat format);
bool isTenBit(PixelFormat format);
bool isFullRange(PixelFormat format);

enum class ColorPrimaries { unknown, bt709, bt2020, p3 };
enum class TransferFunction { unknown, bt709, srgb, hlg, pq, linear, appleLog };
enum class YCbCrMatrix { unknown, bt601, bt709, bt2020 };

struct ColorTags {
    ColorPrimaries primaries = ColorPrimaries::unknown;
    TransferFunction transfer = TransferFunction::unknown;
    YCbCrMatrix matrix = YCbCrMatrix::unknown;
    bool operator==(const ColorTags&) const = default;
};

} // namespace velmora
