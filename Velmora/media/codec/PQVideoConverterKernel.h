// The pixel work behind PQVideoConverter: rows of a 10-bit 4:2:0 BT.2020 HLG picture
// rewritten as PQ, with every exp, log and pow of BT.2100 replaced by polynomials.
//
// Chroma is brought up to each pixel (bilinear, MPEG-2 siting), each pixel goes HLG signal ->
// scene light -> display light (system gamma 1.2 on luminance, 1000 cd/m² peak) -> PQ signal,
// and the new chroma is taken down again ([1 2 1] / 4 across, the mean of the two rows). The
// OOTF and the PQ curve work on log2 of the light.
// The portable, AVX2 (with FMA) and AVX-512 paths do the same float operations in the same
// order, fused multiply-adds included, so they give the same codes, bit for bit. Stateless after
// construction: any number of threads may call convertRows() on disjoint rows at once.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <memory>

namespace velmora {

class PQVideoConverterKernel {
public:
    enum class Instructions { portable, avx2, avx512 };

    /// Fits the curves (a few KB).
    PQVideoConverterKernel();
    ~PQVideoConverterKernel();

    /// The fastest instruction set this CPU and system run; each one before it runs too. The
    /// AVX2 path needs FMA as well.
    static Instructions fastest();

    /// Converts the chroma rows [firstPairRow, endPairRow) of `in`, with the two luma rows of
    /// each, into `out`. Both are P010 at video range, of one even size. An instruction set
    /// this CPU lacks falls back to the fastest one it has.
    void convertRows(const PixelBuffer& in, PixelBuffer& out, int firstPairRow, int endPairRow,
                     Instructions instructions) const;

    struct Curves;

private:
    std::unique_ptr<const Curves> curves_;
};

} // namespace velmora
