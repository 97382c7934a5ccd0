#include "Velmora/media/display/NV12Drawing.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

int fixed(double value) { return int(std::lround(value * 65536.0)); }

struct Pixels {
    int luma, lumaOffset, redFromCr, greenFromCb, greenFromCr, blueFromCb;
};

inline std::uint32_t rgb32(int y, int red, int green, int blue)
{
    constexpr int half = 1 << 15;
    const int r = std::clamp((y + red + half) >> 16, 0, 255);
    const int g = std::clamp((y + green + half) >> 16, 0, 255);
    const int b = std::clamp((y + blue + half) >> 16, 0, 255);
    return 0xff000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}

// Two rows that share one row of chroma. Written as plain loops over 32-bit lanes so that the
// compiler vectorises them; the wider clones are picked at load time on processors that have them.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void
convertRowPair(const std::uint8_t* __restrict y0, const std::uint8_t* __restrict y1,
               const std::uint8_t* __restrict cbcr, std::uint32_t* __restrict out0, std::uint32_t* __restrict out1,
               int pairs, Pixels k)
{
    for (int i = 0; i < pairs; ++i) {
        const int cb = int(cbcr[2 * i]) - 128, cr = int(cbcr[2 * i + 1]) - 128;
        const int red = k.redFromCr * cr;
        const int green = k.greenFromCb * cb + k.greenFromCr * cr;
        const int blue = k.blueFromCb * cb;
        out0[2 * i] = rgb32((int(y0[2 * i]) - k.lumaOffset) * k.luma, red, green, blue);
        out0[2 * i + 1] = rgb32((int(y0[2 * i + 1]) - k.lumaOffset) * k.luma, red, green, blue);
        out1[2 * i] = rgb32((int(y1[2 * i]) - k.lumaOffset) * k.luma, red, green, blue);
        out1[2 * i + 1] = rgb32((int(y1[2 * i + 1]) - k.lumaOffset) * k.luma, red, green, blue);
    }
}

} // namespace

bool NV12Drawing::canConvert(const PixelBuffer& picture)
{
    const auto format = picture.format();
    return (format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange) && picture.width() > 0 &&
           picture.height() > 0 && picture.width() % 2 == 0 && picture.height() % 2 == 0;
}

NV12Drawing::NV12Drawing(const PixelBuffer& picture)
{
    double kr = 0.2126, kb = 0.0722; // BT.709
    switch (picture.colorTags.matrix) {
    case YCbCrMatrix::bt601: kr = 0.299, kb = 0.114; break;
    case YCbCrMatrix::bt709: break;
    case YCbCrMatrix::bt2020: kr = 0.2627, kb = 0.0593; break;
    case YCbCrMatrix::unknown:
        if (picture.height() < 720) kr = 0.299, kb = 0.114;
        break;
    }
    const double kg = 1.0 - kr - kb;
    const bool full = isFullRange(picture.format());
    const double lumaScale = full ? 1.0 : 255.0 / 219.0;
    const double chromaScale = full ? 1.0 : 255.0 / 224.0;
    luma_ = fixed(lumaScale);
    lumaOffset_ = full ? 0 : 16;
    redFromCr_ = fixed(chromaScale * 2.0 * (1.0 - kr));
    greenFromCb_ = fixed(-chromaScale * 2.0 * (1.0 - kb) * kb / kg);
    greenFromCr_ = fixed(-chromaScale * 2.0 * (1.0 - kr) * kr / kg);
    blueFromCb_ = fixed(chromaScale * 2.0 * (1.0 - kb));
}

void NV12Drawing::convertRows(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride,
                              int rowBegin, int rowEnd) const
{
    const auto& luma = picture.plane(0);
    const auto& chroma = picture.plane(1);
    const Pixels k{luma_, lumaOffset_, redFromCr_, greenFromCb_, greenFromCr_, blueFromCb_};
    rowEnd = std::min(rowEnd, picture.height());
    for (int row = rowBegin & ~1; row < rowEnd; row += 2) {
        const std::uint8_t* y0 = luma.data + std::size_t(row) * luma.stride;
        const std::uint8_t* cbcr = chroma.data + std::size_t(row / 2) * chroma.stride;
        auto* out0 = reinterpret_cast<std::uint32_t*>(target + std::size_t(row) * targetStride);
        auto* out1 = reinterpret_cast<std::uint32_t*>(target + std::size_t(row + 1) * targetStride);
        convertRowPair(y0, y0 + luma.stride, cbcr, out0, out1, picture.width() / 2, k);
    }
}

void NV12Drawing::convertBand(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int band,
                              int bands) const
{
    const int height = picture.height();
    const int begin = int(std::int64_t(height) * band / bands) & ~1;
    const int end = band + 1 == bands ? height : int(std::int64_t(height) * (band + 1) / bands) & ~1;
    convertRows(picture, target, targetStride, begin, end);
}

} // namespace velmora
