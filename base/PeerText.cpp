#include "base/PeerText.h"

namespace velmora {

namespace {

constexpr char32_t replacement = 0xFFFD;

// The next code point of `text` from `i` (advanced past it); an invalid or overlong
// sequence, a surrogate or a value beyond U+10FFFF takes one byte and gives U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& i)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, c = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, c = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, c = lead & 0x07, least = 0x10000;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return replacement;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return replacement;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return replacement;
    }
    i += length;
    return c;
}

bool removed(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) // C0, DEL, C1 (with U+0085, the next line)
           || c == 0x2028 || c == 0x2029         // line and paragraph separators
           || c == 0x061C || c == 0x200E || c == 0x200F // bidi marks
           || (c >= 0x202A && c <= 0x202E)       // embeddings and overrides
           || (c >= 0x2066 && c <= 0x2069);      // isolates
}

bool space(char32_t c)
{
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}


} // namespace

void appendUTF8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string cleanPeerText(std::string_view text, std::size_t limit)
{
    std::string out;
    // `end`: where the last character that is not white space ends in `out`, so the cut
    // text loses its trailing spaces.
    std::size_t count = 0, end = 0;
    for (std::size_t i = 0; i < text.size() && count < limit;) {
        const char32_t c = nextCodePoint(text, i);
        if (removed(c)) continue;
        const bool blank = space(c);
        if (blank && count == 0) continue; // leading white space
        appendUTF8(out, c);
        ++count;
        if (!blank) end = out.size();
    }
    out.resize(end);
    return out;
}

std::string shortPeerText(std::string_view text, std::size_t limit)
{
    std::string kept = cleanPeerText(text, limit);
    if (kept.size() < cleanPeerText(text, text.size()).size()) kept += "\u2026";
    return kept;
}

} // namespace velmora
