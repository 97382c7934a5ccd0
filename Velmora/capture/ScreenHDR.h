// The stored dynamic-range choice for screen and window sharing: off, HLG or PQ.
//
// Read by the screen capture when it configures a stream and by the sharing settings;
// kept in the user defaults under "velmora.screenHDR". Thread-safe: it touches nothing
// but the settings store.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class UserDefaults;

class ScreenHDR {
public:
    enum Value { off, hlg, pq };

    static constexpr const char* defaultsKey = "velmora.screenHDR";
    static const std::array<ScreenHDR, 3> allCases;

    constexpr ScreenHDR(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    /// "off", "hlg" or "pq".
    std::string rawValue() const;
    /// Exact, case-sensitive match of a raw value; anything else gives none.
    static std::optional<ScreenHDR> fromRawValue(std::string_view raw);
    /// The identity is the raw value.
    std::string id() const { return rawValue(); }
    /// "Off", "HLG" or "PQ".
    std::string displayName() const;

    /// The stored mode: "off" and "pq" name themselves; "hlg", no value or any other text give hlg.
    static ScreenHDR load(UserDefaults& defaults);
    static ScreenHDR load();
    /// Stores the raw value, replacing any earlier one.
    static void save(ScreenHDR mode, UserDefaults& defaults);
    static void save(ScreenHDR mode);

private:
    Value value_;
};

} // namespace velmora
