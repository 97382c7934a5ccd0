// 10-bit P010 pictures for the display tests: an 8-bit picture's samples carried over exactly, and
// HLG colour bars as an HEVC Main10 stream carries them.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::test {

/// `nv12`'s samples in P010 of the same range and tags: v << 8, the 8-bit values exactly in 10 bits
/// at the top of 16.
inline PixelBufferRef tenBitCopy(const PixelBuffer& nv12)
{
    const PixelFormat format =
        isFullRange(nv12.format()) ? PixelFormat::p010FullRange : PixelFormat::p010VideoRange;
    auto p010 = PixelBuffer::create(nv12.width(), nv12.height(), format);
    for (int i = 0; i < 2; ++i) {
        const auto& from = nv12.plane(i);
        const auto& to = p010->plane(i);
        const int samples = i == 0 ? from.width : 2 * from.width;
        for (int row = 0; row < from.height; ++row)
            for (int x = 0; x < samples; ++x) {
                const std::uint16_t v = std::uint16_t(from.data[std::size_t(row) * from.stride + std::size_t(x)] << 8);
                std::memcpy(to.data + std::size_t(row) * to.stride + 2 * std::size_t(x), &v, 2);
            }
    }
    p010->colorTags = nv12.colorTags;
    return p010;
}

/// A P010 picture as a decoder holds it (three planes, each sample in the low ten bits of a word,
/// strides unlike P010's), wrapped as the decoder hands it out; P010's own memory is filled with a
/// mark that only a repack overwrites.
struct PlanarTenBitPicture {
    std::vector<std::uint16_t> luma, cb, cr, marked;
    PixelBufferRef buffer;

    static constexpr std::uint16_t mark = 0x5a5a;
    /// True while nothing has repacked the planes into P010.
    bool stillMarked() const
    {
        return std::all_of(marked.begin(), marked.end(), [](std::uint16_t w) { return w == mark; });
    }
};

inline PlanarTenBitPicture planarTenBitCopy(const PixelBuffer& p010)
{
    PlanarTenBitPicture p;
    const auto& luma = p010.plane(0);
    const auto& chroma = p010.plane(1);
    const std::size_t lumaStride = std::size_t(luma.width) + 5, cbStride = std::size_t(chroma.width) + 3,
                      crStride = std::size_t(chroma.width) + 11; // in words
    p.luma.assign(lumaStride * std::size_t(luma.height), 0xffff);
    p.cb.assign(cbStride * std::size_t(chroma.height), 0xffff);
    p.cr.assign(crStride * std::size_t(chroma.height), 0xffff);
    auto word = [](const PixelBuffer::Plane& plane, int row, int index) {
        std::uint16_t v;
        std::memcpy(&v, plane.data + std::size_t(row) * plane.stride + 2 * std::size_t(index), 2);
        return std::uint16_t(v >> 6);
    };
    for (int row = 0; row < luma.height; ++row)
        for (int x = 0; x < luma.width; ++x) p.luma[std::size_t(row) * lumaStride + std::size_t(x)] = word(luma, row, x);
    for (int row = 0; row < chroma.height; ++row)
        for (int x = 0; x < chroma.width; ++x) {
            p.cb[std::size_t(row) * cbStride + std::size_t(x)] = word(chroma, row, 2 * x);
            p.cr[std::size_t(row) * crStride + std::size_t(x)] = word(chroma, row, 2 * x + 1);
        }
    const std::size_t lumaBytes = luma.stride * std::size_t(luma.height);
    p.marked.assign((lumaBytes + chroma.stride * std::size_t(chroma.height)) / 2, PlanarTenBitPicture::mark);
    auto* memory = reinterpret_cast<std::uint8_t*>(p.marked.data());
    const PixelBuffer::Plane planes[2] = {{memory, luma.stride, luma.width, luma.height},
                                          {memory + lumaBytes, chroma.stride, chroma.width, chroma.height}};
    auto plane = [](std::vector<std::uint16_t>& words, std::size_t stride, int width, int height) {
        return PixelBuffer::Plane{reinterpret_cast<std::uint8_t*>(words.data()), stride * 2, width, height};
    };
    const PixelBuffer::PlanarTenBit source{plane(p.luma, lumaStride, luma.width, luma.height),
                                           plane(p.cb, cbStride, chroma.width, chroma.height),
                                           plane(p.cr, crStride, chroma.width, chroma.height)};
    p.buffer = PixelBuffer::wrapPlanarTenBit(p010.width(), p010.height(), p010.format(), planes, source, {});
    if (p.buffer) p.buffer->colorTags = p010.colorTags;
    return p;
}

/// Writes the 10-bit value `v` at sample `index` of row `row` of `plane`.
inline void putTenBit(const PixelBuffer::Plane& plane, int row, int index, int v)
{
    const std::uint16_t word = std::uint16_t(v << 6);
    std::memcpy(plane.data + std::size_t(row) * plane.stride + 2 * std::size_t(index), &word, 2);
}

/// The 10-bit video-range BT.2020 Y, Cb, Cr of a colour given as R, G, B from 0 to 1 (HLG's signal
/// levels, as a camera's HLG picture carries them).
struct TenBitYCbCr {
    int y, cb, cr;
};
inline TenBitYCbCr bt2020VideoRange(double r, double g, double b)
{
    const double kr = 0.2627, kb = 0.0593, kg = 1 - kr - kb;
    const double y = kr * r + kg * g + kb * b;
    const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
    return {int(std::lround(64 + 876 * y)), int(std::lround(512 + 896 * cb)), int(std::lround(512 + 896 * cr))};
}

/// 75 % colour bars (white, yellow, cyan, green, magenta, red, blue, black), `width` / 8 columns each,
/// in P010 video range tagged BT.2020 HLG.
inline PixelBufferRef hlgColourBars(int width, int height)
{
    const double bars[8][3] = {{0.75, 0.75, 0.75}, {0.75, 0.75, 0}, {0, 0.75, 0.75}, {0, 0.75, 0},
                               {0.75, 0, 0.75},    {0.75, 0, 0},    {0, 0, 0.75},    {0, 0, 0}};
    auto picture = PixelBuffer::create(width, height, PixelFormat::p010VideoRange);
    const auto& luma = picture->plane(0);
    const auto& chroma = picture->plane(1);
    for (int x = 0; x < width; x += 2) {
        const auto* c = bars[std::min(7, x * 8 / width)];
        const auto v = bt2020VideoRange(c[0], c[1], c[2]);
        for (int row = 0; row < height; ++row) {
            putTenBit(luma, row, x, v.y);
            putTenBit(luma, row, x + 1, v.y);
        }
        for (int row = 0; row < height / 2; ++row) {
            putTenBit(chroma, row, x, v.cb);
            putTenBit(chroma, row, x + 1, v.cr);
        }
    }
    picture->colorTags = {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    return picture;
}

} // namespace velmora::test
