// Readers of the loosely typed values found in received message data: a setting may come as
// a number or as text, and "auto" may stand for automatic. None of them fails loudly: an
// unreadable value gives no result (or empty text) and the caller leaves its setting alone.
// Also the percent-encoding of a stream path for a URL and the cleaning of peer text for logs.
//
// Pure functions; callable from any thread. A value is passed as a pointer into the received
// data, null when the key is absent (see `valueAt`).
#pragma once

#include "base/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// A command value that is either automatic or a number.
template <typename T>
struct AutoOr {
    bool automatic = false;
    T value{}; // meaningful only when not automatic

    static AutoOr makeAutomatic() { return {true, T{}}; }
    static AutoOr of(T v) { return {false, v}; }
    bool operator==(const AutoOr&) const = default;
};

/// The value under `key` of `data` when `data` is an object holding that key; else null.
const nlohmann::json* valueAt(const nlohmann::json& data, std::string_view key);

/// Text trimmed and lower-cased: "auto", "off" and "none" are automatic; other text must be a
/// decimal number in full. Numbers become single precision (see singlePrecision). Anything
/// else: no result.
std::optional<AutoOr<float>> commandFloatValue(const nlohmann::json* value);
/// `number` in single precision; none when it is not finite or lies beyond the float range,
/// which a peer may send and a plain cast would not survive (the conversion is undefined).
std::optional<float> singlePrecision(double number);
/// An integral number as it is; a fractional one truncated toward zero (none outside the
/// 64-bit range); text trimmed, an optional sign and decimal digits without overflow.
std::optional<std::int64_t> commandIntValue(const nlohmann::json* value);
/// "auto", "off" or "none" (trimmed, any case) are automatic; otherwise commandIntValue.
std::optional<AutoOr<std::int64_t>> commandIntOrAutoValue(const nlohmann::json* value);
/// A wall time sent as milliseconds since 1970 (fractions kept down to the clock's own
/// resolution); none for anything but a finite number the clock can hold. A peer's "ts" of
/// 1e13 or NaN would otherwise overflow the clock's integer count.
std::optional<Clock::WallTime> wallTimeMillisValue(const nlohmann::json* value);
/// A string trimmed of white space and line breaks; empty text for anything else.
std::string trimmedStringValue(const nlohmann::json* value);
/// The value when it is an object; else null.
const nlohmann::json* dictionaryValue(const nlohmann::json* value);

/// Each "/"-separated piece (empty ones kept) percent-encoded for a URL path.
std::string percentEncodedPath(std::string_view path);

/// Text trimmed of Unicode white space and line breaks at both ends.
std::string trimmedText(std::string_view text);
/// The first `count` characters (code points) of UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count);
/// Text from a peer made safe for one log line: control characters and line breaks (also
/// U+2028, U+2029, U+0085) become a space, invalid UTF-8 bytes become "?".
std::string loggableText(std::string_view text);

} // namespace velmora
