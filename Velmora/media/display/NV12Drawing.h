// Converts 8-bit NV12 (and 10-bit P010) pictures into 32-bit RGB rows for drawing (QImage::Format_RGB32: B, G, R,
// 0xff in memory), without scaling: the path of a picture drawn at its own size, which libswscale
// takes through its general scaler at several times the cost.
//
// Each pixel takes the chroma of its 2 x 2 block (no interpolation) and the matrix of the
// picture's tag (BT.709 for HD and BT.601 for smaller pictures when untagged, as PixelBufferScaler
// reads them); the result is within one step of the exact conversion. Where the processor has
// AVX2, vector units take 32 pixels of each row at a time (64 of a scaler's samples with
// AVX-512), with the same arithmetic. Chroma a
// picture also has planar (a decoder's, PixelBuffer::planarChroma()) is read from its planes, so
// that nothing interleaves it for the drawing (the same bytes out). 10-bit P010 pictures (HEVC
// Main10, HLG shown as it is coded, as libswscale showed it) take the same matrix: each row's
// samples are moved to 7 fraction bits (one shift) and converted as a scaler's samples are, so
// their two extra bits round the result instead of being dropped first. A 10-bit picture a decoder
// hands out planar (PixelBuffer::planarTenBit(), samples in the low bits) is read from its planes
// (five bits up instead of one down: the same samples, the same bytes out), so nothing repacks it
// into P010 for the drawing; the shift is made as the samples are loaded, in the pass that
// converts them, with no rows of samples in between.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

class NV12Drawing {
public:
    /// True for the formats convertRows() takes: 8-bit NV12 and 10-bit P010 of either range, even
    /// sizes.
    static bool canConvert(const PixelBuffer& picture);

    /// Sets up the coefficients for `picture`'s matrix and range.
    explicit NV12Drawing(const PixelBuffer& picture);

    /// Converts rows [rowBegin, rowEnd) of `picture` (rowBegin even) into `target`, whose row r
    /// starts at target + r * targetStride and holds picture.width() pixels. Distinct row ranges
    /// may be converted on distinct threads at once.
    void convertRows(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int rowBegin,
                     int rowEnd) const;

    /// Converts the `width` x `height` pixels of `picture` from (`x`, `y`) into `target`, whose row
    /// r holds pixel row y + r from its start: a part repainted alone, any position and size, with
    /// the same bytes convertRows() gives there and nothing written outside the part.
    void convertPart(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int x, int y,
                     int width, int height) const;

    /// Converts band `band` of `bands` bands of whole row pairs, as convertRows() does: the
    /// bands together cover the picture once.
    void convertBand(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int band,
                     int bands) const;

    /// True where the processor has the vector units (AVX2) the fast forms use.
    static bool vectorUnitsPresent();
    /// True where it also has 512-bit ones (AVX-512 BW), which convertSamples() and the scaler use.
    static bool wideVectorUnitsPresent();

    /// Converts `count` pixels from samples given one array per component, each with 7 fraction
    /// bits (v << 7 for a whole 8-bit value; a scaler's filtered samples keep their fractions), into
    /// `out`, with the arithmetic of convertRows(). Each chroma sample serves two pixels (cb[i / 2]
    /// for pixel i). `vectorUnits` false keeps to the portable form, `wideVectors` false to 256-bit
    /// vectors (the same bytes).
    void convertSamples(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint32_t* out,
                        int count, bool vectorUnits = true, bool wideVectors = true) const;

    /// The matrix in 16-bit fixed point with 13 fraction bits (see the source).
    struct Coefficients {
        std::int16_t luma = 0, lumaOffset = 16;
        std::int16_t redFromCr = 0, greenFromCb = 0, greenFromCr = 0, blueFromCb = 0;
    };

private:
    // A row pair of P010 as 16-bit samples with 7 fraction bits, for convertSamples().
    struct TenBitRows {
        explicit TenBitRows(int pairs);
        std::vector<std::int16_t> luma0, luma1, cb, cr;
    };
    void convertTenBitRowPair(const PixelBuffer& picture, int row, int first, int pairs, TenBitRows& rows,
                              std::uint32_t* out0, std::uint32_t* out1) const;

    Coefficients k_;
};

} // namespace velmora
