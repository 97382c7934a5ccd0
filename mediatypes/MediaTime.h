// A rational media time (value / timescale seconds), the stand-in for CMTime.
#pragma once

#include <compare>
#include <cstdint>

namespace velmora {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0; // 0 marks an invalid time

    constexpr MediaTime() = default;
    constexpr MediaTime(std::int64_t v, std::int32_t ts) : value(v), timescale(ts) {}

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime zero() { return {0, 1}; }

    constexpr bool isValid() const { return timescale > 0; }
    constexpr double seconds() const { return isValid() ? static_cast<double>(value) / timescale : 0.0; }

    /// The same instant in another timescale, rounded toward negative infinity. Exact for
    /// every value whose result fits in 64 bits.
    MediaTime convertScale(std::int32_t newTimescale) const;

    /// Exact comparison across timescales; invalid times order before every valid one.
    std::strong_ordering operator<=>(const MediaTime& other) const;
    bool operator==(const MediaTime& other) const { return (*this <=> other) == 0; }
};

MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);

} // namespace velmora
