#include "Velmora/media/MediaTicks.h"

#include <limits>

namespace velmora {

std::int64_t ticks90kHz(std::int64_t value, std::int32_t timescale)
{
    if (timescale < 1) return 0;
    // Up to 2^53 / 90000 the product is exact in double precision, so the double formula
    // (which callers have always seen) stands; beyond it, 128-bit integers keep it exact.
    constexpr std::int64_t exactInDouble = (std::int64_t(1) << 53) / 90000;
    if (value >= -exactInDouble && value <= exactInDouble)
        return static_cast<std::int64_t>(static_cast<double>(value) * 90000.0 / static_cast<double>(timescale));
    __extension__ using Wide = __int128;
    const Wide ticks = Wide(value) * 90000 / timescale; // C++ division truncates toward zero
    if (ticks > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (ticks < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ticks);
}

} // namespace velmora
