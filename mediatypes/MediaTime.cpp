/*
 * Keeps time arithmetic exact where it can, with 128-bit products for scaling and comparing and a
 * common timescale for sums.
 */
#include "mediatypes/MediaTime.h"

#include <numeric>

namespace velmora {
namespace {

__extension__ using Wide = __int128; // exact 64x32-bit products

// C++ division truncates toward zero, so a remainder with differing signs needs one less: -7 / 2
// gives -3, corrected to -4.
Wide floorDiv(Wide a, Wide b)
{
    Wide q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

} // namespace

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const
{
    if (!isValid() || newTimescale <= 0) return invalid();
    if (newTimescale == timescale) return *this;
    return {static_cast<std::int64_t>(floorDiv(Wide(value) * newTimescale, timescale)), newTimescale};
}

std::strong_ordering MediaTime::operator<=>(const MediaTime& other) const
{
    // False orders before true, so an invalid time comes first; two invalid ones are equal
    // whatever their values.
    if (!isValid() || !other.isValid()) return isValid() <=> other.isValid();
    return Wide(value) * other.timescale <=> Wide(other.value) * timescale;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b)
{
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    if (a.timescale == b.timescale) return {a.value + b.value, a.timescale};
    const std::int64_t lcm = std::lcm<std::int64_t>(a.timescale, b.timescale);
    // For 48000 and 44100 the common scale is 7056000, with factors 147 and 160.
    if (lcm <= INT32_MAX) {
        const auto ts = static_cast<std::int32_t>(lcm);
        return {a.value * (lcm / a.timescale) + b.value * (lcm / b.timescale), ts};
    }
    const std::int32_t ts = a.timescale > b.timescale ? a.timescale : b.timescale;
    return {a.convertScale(ts).value + b.convertScale(ts).value, ts};
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) { return a + MediaTime(-b.value, b.timescale); }

} // namespace velmora
