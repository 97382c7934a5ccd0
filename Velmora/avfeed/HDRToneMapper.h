// HDR pictures (4:2:0 BT.2020, HLG or PQ; 10-bit, or 8-bit read as the 10-bit codes they stand
// for) to SDR BGRA (BT.709), in our own float
// maths behind lookup tables, so the result is the same bits on every machine.
//
// HLG: the signal of each R'G'B' component goes through the tone curve (five points,
// joined by straight lines), which maps the HLG signal to an SDR signal; that is linearised
// with BT.1886's 2.4 power, converted from BT.2020 to BT.709 primaries, clipped and
// re-encoded with the inverse power. PQ: each component is linearised with the ST 2084 EOTF,
// scaled so that 203 cd/m2 (the reference white of BT.2408) is SDR white, and highlights
// above 75 % of white roll off smoothly towards white; then the same primaries conversion
// and encoding. Neutral greys stay neutral. Chroma is taken from the 2 x 2 block a pixel
// lies in.
//
// One mapper per thread; the tables are rebuilt only when the curve changes.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velmora {

class HDRToneMapper {
public:
    using Curve = std::array<double, 10>; // x0, y0 ... x4, y4

    /// The HLG tone curve used when the user has set none.
    static constexpr Curve defaultCurve{0, 0, 0.185, 0.154, 0.478, 0.557, 0.907, 0.951, 1, 1};

    /// `threads` rows bands are mapped in parallel (1: on the calling thread only).
    explicit HDRToneMapper(int threads = 1);

    /// Maps `source` (P010 or NV12, video or full range, tagged HLG or PQ) into the `width` x `height`
    /// rectangle at (x, y) of the BGRA `destination`, which must be the source's size.
    /// False when the formats or sizes do not fit.
    bool map(const PixelBuffer& source, PixelBuffer& destination, int x, int y, TransferFunction transfer,
             const Curve& curve);

    /// The piecewise-linear curve through the five points at `value` (clamped to [0, 1]).
    static double applyCurve(const Curve& curve, double value);

private:
    void prepare(TransferFunction transfer, const Curve& curve);
    void mapRows(const PixelBuffer& source, PixelBuffer& destination, int x, int y, int firstRow, int endRow) const;
    template <typename Sample, typename TenBit>
    void mapRowsOf(const PixelBuffer& source, PixelBuffer& destination, int x, int y, int firstRow, int endRow,
                   TenBit tenBit) const;

    int threads_;
    bool prepared_ = false;
    TransferFunction preparedTransfer_ = TransferFunction::unknown;
    Curve preparedCurve_{};
    // Signal (0..inputSteps-1 over [0, 1]) to the linear light the primaries matrix takes.
    std::vector<float> linearOfSignal_;
    // Linear light (0..outputSteps-1 over [0, 1]) to the 8-bit BT.709 code.
    std::vector<std::uint8_t> codeOfLinear_;
};

} // namespace velmora
