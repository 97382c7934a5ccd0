// Media time to 90 kHz ticks, the clock of MPEG transport streams.
#pragma once

#include <cstdint>

namespace velmora {

/// value / timescale seconds as 90 kHz ticks, truncated toward zero; 0 for a timescale
/// below 1. Exact for every input: no overflow for large values (nanosecond timestamps of
/// a long uptime); a result beyond the 64-bit range saturates.
std::int64_t ticks90kHz(std::int64_t value, std::int32_t timescale);

} // namespace velmora
