#include "Velmora/ui/midnight/MidnightTimecode.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace velmora {

std::string midnightTimecode(double seconds, int fps)
{
    const std::int64_t rate = fps > 1 ? fps : 1;
    // NaN fails every comparison: `!(seconds >= 0)` sends it to 0 with the negatives.
    double t = !(seconds >= 0) ? 0.0 : seconds;
    // 2^63 and above (infinity too) would overflow the integer conversion: hold the time at
    // the last whole second a signed 64-bit count can carry. 2^63 - 1024 is the largest
    // double below 2^63.
    constexpr double largestWhole = 9223372036854774784.0;
    double fraction = 0;
    std::int64_t whole = 0;
    if (t >= largestWhole) {
        whole = static_cast<std::int64_t>(largestWhole);
    } else {
        const double truncated = std::trunc(t);
        whole = static_cast<std::int64_t>(truncated);
        fraction = t - truncated;
    }
    std::int64_t frames = static_cast<std::int64_t>(fraction * static_cast<double>(rate));
    if (frames > rate - 1)
        frames = rate - 1;
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = (whole / 60) % 60;
    const std::int64_t secs = whole % 60;
    char text[64];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes, secs,
                  frames);
    return text;
}

} // namespace velmora
