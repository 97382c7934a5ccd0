/*
 * Looks up JSON fields so that a missing key or a wrong type gives a plain answer instead of an
 * exception, and cuts and lowercases text.
 */
#include "Velmora/calls/MessageFields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace velmora::messagefields {

std::optional<std::string> stringAt(const nlohmann::json& data, const char* key)
{
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool boolAt(const nlohmann::json& data, const char* key)
{
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

bool optionalStringEquals(const nlohmann::json& data, const char* key, const std::optional<std::string>& expected)
{
    auto it = data.find(key);
    if (it == data.end()) return !expected.has_value();
    // A present key never equals none: with nothing expected, even a string gives false.
    return it->is_string() && expected && it->get<std::string>() == *expected;
}

std::string firstCharacters(const std::string& text, std::size_t limit)
{
    std::size_t count = 0, at = 0;
    while (at < text.size() && count < limit) {
        const auto c = static_cast<unsigned char>(text[at]);
        // The lead byte gives the length, so 0xC3 advances 2 and 0xE2 advances 3; a sequence cut
        // short can step past the end, hence the min below.
        at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return text.substr(0, std::min(at, text.size()));
}

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace velmora::messagefields
