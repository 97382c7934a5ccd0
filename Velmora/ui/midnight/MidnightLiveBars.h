// The live badge's miniature wave: seven bars from every fifth of the signal's 35 bands.
#pragma once

#include <array>
#include <span>

namespace velmora {

inline constexpr int midnightLiveBarCount = 7;
inline constexpr double midnightLiveBarWidth = 2;
inline constexpr double midnightLiveBarSpacing = 2;
inline constexpr double midnightLiveRowHeight = 20;
/// A bar's corner radius; on a 2-point bar it rounds both ends fully.
inline constexpr double midnightLiveBarRadius = 2;

/// Bar heights in points: 3 + 16 x band value for bands 0, 5, ..., 30; a value below 0 rests
/// at the 3-point floor and one above 1 stops at the 20-point row (drawn inside the badge).
std::array<double, midnightLiveBarCount> midnightLiveBarHeights(std::span<const float> bands);

} // namespace velmora
