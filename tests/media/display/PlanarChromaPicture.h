// A copy of an NV12 picture whose chroma is also planar, as the decoder hands its pictures out.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::test {

/// The planar rows (strides unlike the interleaved plane's) and plane 1's memory, filled with a
/// mark that only an interleave overwrites. The luma is the source's own.
struct PlanarChromaPicture {
    std::vector<std::uint8_t> cb, cr, marked;
    PixelBufferRef buffer;

    static constexpr std::uint8_t mark = 0x5a;
    /// True while nothing has interleaved the chroma.
    bool stillMarked() const
    {
        return std::all_of(marked.begin(), marked.end(), [](std::uint8_t b) { return b == mark; });
    }
};

inline PlanarChromaPicture planarChromaCopy(const PixelBuffer& nv12)
{
    PlanarChromaPicture p;
    const auto& chroma = nv12.plane(1);
    const std::size_t cbStride = std::size_t(chroma.width) + 3, crStride = std::size_t(chroma.width) + 11;
    p.cb.assign(cbStride * std::size_t(chroma.height), 0xee);
    p.cr.assign(crStride * std::size_t(chroma.height), 0xee);
    p.marked.assign(chroma.stride * std::size_t(chroma.height), PlanarChromaPicture::mark);
    for (int row = 0; row < chroma.height; ++row)
        for (int x = 0; x < chroma.width; ++x) {
            const std::uint8_t* pair = chroma.data + std::size_t(row) * chroma.stride + std::size_t(2 * x);
            p.cb[std::size_t(row) * cbStride + std::size_t(x)] = pair[0];
            p.cr[std::size_t(row) * crStride + std::size_t(x)] = pair[1];
        }
    const PixelBuffer::Plane planes[2] = {nv12.plane(0), {p.marked.data(), chroma.stride, chroma.width, chroma.height}};
    const PixelBuffer::PlanarChroma planar{{p.cb.data(), cbStride, chroma.width, chroma.height},
                                           {p.cr.data(), crStride, chroma.width, chroma.height}};
    p.buffer = PixelBuffer::wrapPlanarChroma(nv12.width(), nv12.height(), nv12.format(), planes, planar, {});
    if (p.buffer) p.buffer->colorTags = nv12.colorTags;
    return p;
}

} // namespace velmora::test
