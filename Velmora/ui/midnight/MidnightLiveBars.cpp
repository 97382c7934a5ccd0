/*
 * Samples every fifth band into a bar height; a band past the end of the span counts as 0.
 */
#include "Velmora/ui/midnight/MidnightLiveBars.h"

#include <algorithm>
#include <cmath>

namespace velmora {

std::array<double, midnightLiveBarCount> midnightLiveBarHeights(std::span<const float> bands)
{
    std::array<double, midnightLiveBarCount> heights{};
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const std::size_t band = 5 * i;
        double value = band < bands.size() ? bands[band] : 0.0;
        // std::clamp would let a NaN through.
        if (!std::isfinite(value))
            value = 0;
        // 0.5 gives 11 points, 1.0 gives 19, and the 20-point limit takes hold from 1.0625.
        heights[i] = std::clamp(3 + 16 * value, 3.0, midnightLiveRowHeight);
    }
    return heights;
}

} // namespace velmora
