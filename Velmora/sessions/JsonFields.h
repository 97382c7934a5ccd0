// Readers of JSON object fields with the records' strict rules, for the sessions sources only
// (keeps the JSON library out of the records' headers). A failed read throws FieldError,
// which the decoding functions turn into an Error.
#pragma once
#include "base/Error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::sessions_json {

// Kept apart from the library's own exceptions so that decode can report a broken field rule under
// its own code.
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Hands back the same reference, so a check can wrap a value in place; `what` is only for the
// message.
inline const nlohmann::json& object(const nlohmann::json& value, const char* what)
{
    if (!value.is_object()) throw FieldError(std::string(what) + " is not an object");
    return value;
}

/// Present and not null, or none.
inline const nlohmann::json* present(const nlohmann::json& object, const char* key)
{
    // On a value that is not an object, find() gives end(), so the key reads as absent. The
    // pointer returned is valid only as long as the document it points into.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

inline const nlohmann::json& required(const nlohmann::json& object, const char* key)
{
    // An explicit null counts as missing here.
    if (const auto* value = present(object, key)) return *value;
    throw FieldError(std::string("missing ") + key);
}

inline std::string asString(const nlohmann::json& value, const char* key)
{
    if (!value.is_string()) throw FieldError(std::string(key) + " is not a string");
    return value.get<std::string>();
}

inline bool asBool(const nlohmann::json& value, const char* key)
{
    if (!value.is_boolean()) throw FieldError(std::string(key) + " is not a boolean");
    return value.get<bool>();
}

inline std::int64_t asInt64(const nlohmann::json& value, const char* key)
{
    // The parser stores integers without a minus sign as unsigned, so 5 takes the next branch and
    // -5 this one. Above INT64_MAX the unsigned branch is skipped and the read fails.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Whole floats pass: 3.0 gives 3, while 3.5 throws. The upper bound is exclusive because
        // 2^63 fits a double but not an int64, and casting it would be undefined.
        if (std::isfinite(d) && std::floor(d) == d && d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
    }
    throw FieldError(std::string(key) + " is not a 64-bit integer");
}

inline double asDouble(const nlohmann::json& value, const char* key)
{
    // Integers are accepted too; beyond 2^53 they may be rounded.
    if (!value.is_number()) throw FieldError(std::string(key) + " is not a number");
    return value.get<double>();
}

inline std::string requiredString(const nlohmann::json& o, const char* key) { return asString(required(o, key), key); }
inline bool requiredBool(const nlohmann::json& o, const char* key) { return asBool(required(o, key), key); }

inline std::optional<std::string> optionalString(const nlohmann::json& o, const char* key)
{
    // Only an absent or null field gives none; one of the wrong type still throws.
    if (const auto* v = present(o, key)) return asString(*v, key);
    return std::nullopt;
}

inline std::optional<std::int64_t> optionalInt64(const nlohmann::json& o, const char* key)
{
    if (const auto* v = present(o, key)) return asInt64(*v, key);
    return std::nullopt;
}

/// Parses `text` and runs `read` on it; parse and field failures become a decoding Error.
template <class T, class Read>
Result<T> decode(std::string_view text, Read read)
{
    // With exceptions off, bad text yields a discarded value, which must be tested before any
    // read.
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Error{"velmora.sessions.decoding", 1, "not JSON"};
    try {
        // The document dies when this function returns, so `read` must return owned values, not
        // references or views into it.
        return read(parsed);
    } catch (const FieldError& e) {
        return Error{"velmora.sessions.decoding", 2, e.what()};
    } catch (const nlohmann::json::exception& e) {
        return Error{"velmora.sessions.decoding", 3, e.what()};
    }
}

} // namespace velmora::sessions_json
