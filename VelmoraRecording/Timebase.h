// The module's time conversion: media time to 90 kHz ticks, the shared rule of the media road.
#pragma once

#include "Velmora/media/MediaTicks.h"

namespace velmora::Timebase {

inline std::int64_t ticks90kHz(std::int64_t value, std::int32_t timescale) { return velmora::ticks90kHz(value, timescale); }

} // namespace velmora::Timebase
