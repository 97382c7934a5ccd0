// Readers of the loosely typed fields of back-channel messages ("camera:talkback",
// "camera:voice"), shared by the talkback and open-voice controllers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::messagefields {

/// The string at `key`; none when absent or not a string.
std::optional<std::string> stringAt(const nlohmann::json& data, const char* key);
/// The Bool at `key`; false when absent or not a Bool.
bool boolAt(const nlohmann::json& data, const char* key);
/// `key` read as an optional string equals `expected`: absent equals none; a present value
/// that is not a string matches nothing.
bool optionalStringEquals(const nlohmann::json& data, const char* key, const std::optional<std::string>& expected);
/// UTF-8 text cut to `limit` characters (code points), never inside one.
std::string firstCharacters(const std::string& text, std::size_t limit);
/// ASCII letters in lower case.
std::string lowercased(std::string text);

} // namespace velmora::messagefields
