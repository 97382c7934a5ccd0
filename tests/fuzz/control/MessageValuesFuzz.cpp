// libFuzzer target: the readers of loosely typed values in received message data (command
// values, wall times, trimmed strings) and the text helpers peers' text goes through (the
// path encoding, trimming, cutting and the cleaning for logs). The input is a message's JSON
// data; every reader is applied to the whole value and to each member of an object, and the
// text helpers to the raw input.
//
// Checked: no reader faults (numbers of any size or NaN included); a loggable line holds no
// control character, line break or bidi override; an encoded path holds only characters a
// URL path keeps; a prefix is a prefix, and trimming twice changes nothing.
#include "Velmora/control/MessageValues.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void readAll(const nlohmann::json* value)
{
    (void)velmora::commandFloatValue(value);
    (void)velmora::commandIntValue(value);
    (void)velmora::commandIntOrAutoValue(value);
    (void)velmora::wallTimeMillisValue(value);
    const auto text = velmora::trimmedStringValue(value);
    if (velmora::trimmedText(text) != text) std::abort();
    (void)velmora::dictionaryValue(value);
}

bool hasControlOrOverride(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    for (const char* banned : {"\u2028", "\u2029", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066",
                               "\u2067", "\u2068", "\u2069", "\u0085"})
        if (text.find(banned) != std::string_view::npos) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto payload = nlohmann::json::parse(input, nullptr, false);
    readAll(&payload);
    if (payload.is_object()) {
        for (const auto& [key, value] : payload.items()) readAll(velmora::valueAt(payload, key));
        readAll(velmora::valueAt(payload, "value"));
    }
    readAll(nullptr);

    if (hasControlOrOverride(velmora::loggableText(input))) std::abort();
    for (const char c : velmora::percentEncodedPath(input)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && std::string_view("/%-._~!$&'()*+,;=:@").find(c) == std::string_view::npos) std::abort();
    }
    const auto trimmed = velmora::trimmedText(input);
    if (velmora::trimmedText(trimmed) != trimmed) std::abort();
    const auto prefix = velmora::prefixCharacters(input, size ? data[0] % 64 : 0);
    if (input.substr(0, prefix.size()) != prefix) std::abort();
    return 0;
}
