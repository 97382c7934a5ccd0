// Converts 8-bit NV12 pictures into 32-bit RGB rows for drawing (QImage::Format_RGB32: B, G, R,
// 0xff in memory), without scaling: the path of a picture drawn at its own size, which libswscale
// takes through its general scaler at several times the cost.
//
// Each pixel takes the chroma of its 2 x 2 block (no interpolation) and the matrix of the
// picture's tag (BT.709 for HD and BT.601 for smaller pictures when untagged, as PixelBufferScaler
// reads them); the result is within one step of the exact conversion.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

class NV12Drawing {
public:
    /// True for the formats convertRows() takes: 8-bit NV12 of either range, even sizes.
    static bool canConvert(const PixelBuffer& picture);

    /// Sets up the coefficients for `picture`'s matrix and range.
    explicit NV12Drawing(const PixelBuffer& picture);

    /// Converts rows [rowBegin, rowEnd) of `picture` (rowBegin even) into `target`, whose row r
    /// starts at target + r * targetStride and holds picture.width() pixels. Distinct row ranges
    /// may be converted on distinct threads at once.
    void convertRows(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int rowBegin,
                     int rowEnd) const;

    /// Converts band `band` of `bands` bands of whole row pairs, as convertRows() does: the
    /// bands together cover the picture once.
    void convertBand(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int band,
                     int bands) const;

private:
    // Fixed point with 16 fraction bits.
    int luma_ = 0, lumaOffset_ = 16;
    int redFromCr_ = 0, greenFromCb_ = 0, greenFromCr_ = 0, blueFromCb_ = 0;
};

} // namespace velmora
