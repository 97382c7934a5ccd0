/*
 * Reads settings out of decoded JSON and cleans or encodes UTF-8 text. The command readers take a
 * possibly null pointer, sort by JSON type, and send text through trimming and lower-casing before
 * a strict parse that must consume the whole text. Trimming, cutting and log cleaning walk the
 * text with one shared decoder, and each steps over an invalid byte by itself, so malformed input
 * cannot stall a loop. Failures come back as an empty optional, null or empty text.
 */
#include "Velmora/control/MessageValues.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

// One decoded code point and its byte length; length 0 for an invalid sequence.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

// Requires `at` to lie inside the text, since the first byte is read unchecked. The lead byte
// gives the length and top bits, and each following byte adds six more: E2 80 A8 goes 0x2, 0x80,
// 0x2028.
CodePoint decode(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) return {first, 1};
    std::size_t length = 0;
    char32_t value = 0;
    if ((first & 0xE0) == 0xC0) { length = 2; value = first & 0x1F; }
    else if ((first & 0xF0) == 0xE0) { length = 3; value = first & 0x0F; }
    else if ((first & 0xF8) == 0xF0) { length = 4; value = first & 0x07; }
    else return {};
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (at + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: C0 AF decodes to 0x2F in two bytes, below the 0x80 minimum,
    // and is refused.
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

bool isWhiteSpaceOrNewline(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

std::string lowerASCII(std::string text)
{
    // Taking the character as unsigned matters: std::tolower is undefined for the negative values
    // a plain char may hold in non-ASCII text.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isAutomaticWord(const std::string& lowered)
{
    return lowered == "auto" || lowered == "off" || lowered == "none";
}

std::optional<std::int64_t> integerFromText(std::string_view text)
{
    // An optional sign, then decimal digits only.
    std::string_view digits = text;
    // One sign at most is removed, so "+-5" fails the digit check below and a lone "-" leaves
    // nothing to parse.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()
        || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    // from_chars takes "-" but not "+": parse from the digits' own sign.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t result = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
    // A number beyond 64 bits sets the error and gives no result instead of being clamped.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return result;
}

// Expects a JSON number; callers check that first. Integers skip the conversion to double, which
// would lose precision above 2^53.
std::optional<std::int64_t> integerFromNumber(const nlohmann::json& value)
{
    // is_number_integer() is also true of unsigned numbers, which may not fit.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // Truncation comes before the range check, so -2.9 gives -2. The lower bound is inclusive
    // because -2^63 itself fits.
    const double d = std::trunc(value.get<double>());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

} // namespace

const nlohmann::json* valueAt(const nlohmann::json& data, std::string_view key)
{
    if (!data.is_object()) return nullptr;
    const auto found = data.find(key);
    // The pointer refers into `data` and holds only while that object lives and the entry stays in
    // place. A key holding JSON null gives a non-null pointer, which the readers then refuse by
    // type.
    return found == data.end() ? nullptr : &*found;
}

std::optional<float> singlePrecision(double number)
{
    // NaN needs the explicit finiteness test, as comparing it with the maximum is false.
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(number);
}

std::optional<AutoOr<float>> commandFloatValue(const nlohmann::json* value)
{
    // Numbers and parsed text both end here, so 1e39 is refused in either form.
    const auto single = [](double number) -> std::optional<AutoOr<float>> {
        if (const std::optional<float> f = singlePrecision(number)) return AutoOr<float>::of(*f);
        return std::nullopt;
    };
    if (!value) return std::nullopt;
    if (value->is_number()) return single(value->get<double>());
    if (!value->is_string()) return std::nullopt;
    const std::string text = lowerASCII(trimmedText(value->get_ref<const std::string&>()));
    if (isAutomaticWord(text)) return AutoOr<float>::makeAutomatic();
    if (text.empty()) return std::nullopt;
    // A leading "+" is a valid decimal number to a person; from_chars does not take it.
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // Without the second test "+-5" would pass, because from_chars accepts the "-5" left after the
    // plus is removed.
    if (digits.empty() || (text.front() == '+' && digits.front() == '-')) return std::nullopt;
    double parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed,
                                              std::chars_format::general);
    // Trailing characters refuse the whole value: "50%" stops at the percent sign and gives no
    // result, not 50.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan"; the finiteness check in singlePrecision turns them
    // away.
    return single(parsed);
}

std::optional<std::int64_t> commandIntValue(const nlohmann::json* value)
{
    if (!value) return std::nullopt;
    // Numbers and text differ on fractions: the number 7.5 gives 7, while the text "7.5" gives no
    // result. A JSON boolean is neither and gives none.
    if (value->is_number()) return integerFromNumber(*value);
    if (value->is_string()) return integerFromText(trimmedText(value->get_ref<const std::string&>()));
    return std::nullopt;
}

std::optional<AutoOr<std::int64_t>> commandIntOrAutoValue(const nlohmann::json* value)
{
    if (!value) return std::nullopt;
    std::optional<std::int64_t> number;
    // Text is handled here first so that the automatic words are recognised before the digit parse
    // would reject them.
    if (value->is_string()) {
        const std::string text = lowerASCII(trimmedText(value->get_ref<const std::string&>()));
        if (isAutomaticWord(text)) return AutoOr<std::int64_t>::makeAutomatic();
        number = integerFromText(text);
    } else {
        number = commandIntValue(value);
    }
    if (!number) return std::nullopt;
    return AutoOr<std::int64_t>::of(*number);
}

std::optional<Clock::WallTime> wallTimeMillisValue(const nlohmann::json* value)
{
    if (!value || !value->is_number()) return std::nullopt;
    const double millis = value->get<double>();
    using Ticks = Clock::WallTime::duration;
    // The largest count of milliseconds the clock holds, a little short of it so the
    // rounding of a double cannot step over.
    constexpr double limit =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Ticks::max()).count()) - 1.0;
    // With a nanosecond clock the limit is about 9.22e12 milliseconds, so 1e13 is refused before
    // the cast below could overflow.
    if (!std::isfinite(millis) || std::fabs(millis) > limit) return std::nullopt;
    return Clock::WallTime(std::chrono::duration_cast<Ticks>(std::chrono::duration<double, std::milli>(millis)));
}

std::string trimmedStringValue(const nlohmann::json* value)
{
    // Absent, of another type and blank all look the same to the caller: empty text.
    if (!value || !value->is_string()) return {};
    return trimmedText(value->get_ref<const std::string&>());
}

const nlohmann::json* dictionaryValue(const nlohmann::json* value)
{
    return value && value->is_object() ? value : nullptr;
}

// Works byte by byte, so a two-byte character becomes two escapes: C3 A9 gives "%C3%A9". A percent
// sign is itself escaped, so pass the raw path once; "%20" would become "%2520".
std::string percentEncodedPath(std::string_view path)
{
    // Characters a URL path keeps as they are (RFC 3986 pchar without "/").
    const auto keep = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c))
            != std::string_view::npos;
    };
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string trimmedText(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const CodePoint cp = decode(text, begin);
        if (cp.length == 0 || !isWhiteSpaceOrNewline(cp.value)) break;
        begin += cp.length;
    }
    // Scans forward to the end, since UTF-8 is decoded from its lead byte. contentEnd moves past
    // each character that is not white space: for " a b " it goes from 1 to 2, then 4, leaving "a
    // b". Invalid bytes count as content and are kept.
    std::size_t end = begin;
    std::size_t contentEnd = begin;
    while (end < text.size()) {
        const CodePoint cp = decode(text, end);
        const std::size_t length = cp.length == 0 ? 1 : cp.length;
        end += length;
        if (cp.length == 0 || !isWhiteSpaceOrNewline(cp.value)) contentEnd = end;
    }
    return std::string(text.substr(begin, contentEnd - begin));
}

std::string prefixCharacters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        const CodePoint cp = decode(text, at);
        // An invalid byte counts as one character, and a valid sequence is taken whole, so the cut
        // does not split it. A count beyond the text returns all of it.
        at += cp.length == 0 ? 1 : cp.length;
    }
    return std::string(text.substr(0, at));
}

std::string loggableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const CodePoint cp = decode(text, at);
        if (cp.length == 0) {
            out += '?';
            ++at;
            continue;
        }
        const char32_t c = cp.value;
        // The last two ranges are the bidirectional controls, which could make a log line display
        // in a different order from its bytes.
        const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028
            || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (control) out += ' ';
        else out.append(text.substr(at, cp.length));
        // Advances by the whole sequence, so U+0085, two bytes long, leaves a single space.
        at += cp.length;
    }
    return out;
}

} // namespace velmora
