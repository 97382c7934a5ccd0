// The pixel work behind PQVideoConverter: rows of a 10-bit 4:2:0 BT.2020 HLG picture
// rewritten as PQ, with every exp and pow of BT.2100 replaced by a table lookup.
//
// Chroma is brought up to each pixel (bilinear, MPEG-2 siting), each pixel goes HLG signal ->
// scene light -> display light (system gamma 1.2 on luminance, 1000 cd/m² peak) -> PQ signal,
// and the new chroma is taken down again ([1 2 1] / 4 across, the mean of the two rows).
// Indexes into the tables are exact integer or float-bit arithmetic, so the portable path and
// the AVX2 path give the same codes, bit for bit. Stateless after construction: any number
// of threads may call convertRows() on disjoint rows at once.
#pragma once

#include "Velmora/platform/PixelBuffer.h"

#include <vector>

namespace velmora {

class PQVideoConverterKernel {
public:
    enum class Instructions { portable, avx2 };

    /// Builds the tables (about 100 KB).
    PQVideoConverterKernel();

    /// The fastest instruction set this CPU and system run.
    static Instructions fastest();

    /// Converts the chroma rows [firstPairRow, endPairRow) of `in`, with the two luma rows of
    /// each, into `out`. Both are P010 at video range, of one even size.
    void convertRows(const PixelBuffer& in, PixelBuffer& out, int firstPairRow, int endPairRow,
                     Instructions instructions) const;

    /// A point of a curve and the step to the next point, for linear interpolation.
    struct Entry {
        float value, step;
    };
    struct Tables {
        std::vector<Entry> hlgToScene; // HLG signal in steps of 1/4096 -> scene light
        std::vector<Entry> ootfGain;   // scene luminance, by its float bits -> luminance^0.2
        std::vector<Entry> pqEncode;   // display light / peak, by its float bits -> PQ signal
    };

private:
    Tables tables_;
};

} // namespace velmora
