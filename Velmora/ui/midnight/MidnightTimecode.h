// Broadcast-style running time "HH:MM:SS:FF", as the viewer shows a recording's elapsed time.
#pragma once

#include <string>

namespace velmora {

/// Hours (not wrapped at 24, at least two digits), minutes, seconds and frames at `fps`
/// (1 when `fps` is 1 or less). Negative and not-a-number times give 00:00:00:00; times
/// beyond what a 64-bit count of seconds holds, infinity included, stop at that largest
/// count rather than overflowing.
std::string midnightTimecode(double seconds, int fps);

} // namespace velmora
