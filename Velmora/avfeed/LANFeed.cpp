/*
 * Checks the key and value pairs of a network announcement and builds a feed from them, or refuses
 * the whole announcement. parse reads each key through small helpers: text for bounded strings,
 * number for integers in a range, match for words from a fixed table, and truth for flags.
 * Required values are checked before they are copied into the feed, so the later narrowing casts
 * work on numbers already known to fit. Optional values never refuse a feed; a bad one falls back
 * to a default.
 */
#include "Velmora/avfeed/LANFeed.h"

#include "base/PeerText.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora {
namespace {

// Keeps two cases apart: an absent key gives none, while a key present without a value gives an
// empty string.
std::optional<std::string> value(const LANFeed::TXTRecord& txt, const std::string& key)
{
    auto it = txt.find(key);
    if (it == txt.end()) return std::nullopt;
    return it->second.value_or("");
}

bool printable(const std::string& text)
{
    // Control bytes and DEL are refused. Bytes from 0x80 up pass, so UTF-8 text is accepted; the
    // cast keeps them from comparing as negative where char is signed.
    return std::all_of(text.begin(), text.end(), [](char c) { return std::uint8_t(c) >= 0x20 && c != 0x7f; });
}

std::string trimmed(const std::string& text)
{
    const auto isSpace = [](char c) { return std::isspace(std::uint8_t(c)) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // The backward search stops at begin, so text made only of spaces gives an empty string and
    // not a reversed range.
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

// Required, trimmed, not empty, short printable text.
std::optional<std::string> text(const LANFeed::TXTRecord& txt, const std::string& key)
{
    auto raw = value(txt, key);
    if (!raw) return std::nullopt;
    std::string t = trimmed(*raw);
    // The length is checked after trimming and counts bytes, not characters.
    if (t.empty() || t.size() > LANFeed::maxTextLength || !printable(t)) return std::nullopt;
    return t;
}

// An optional sign and decimal digits, nothing else, within [low, high].
std::optional<long> number(const LANFeed::TXTRecord& txt, const std::string& key, long low, long high)
{
    auto raw = value(txt, key);
    if (!raw || raw->empty()) return std::nullopt;
    const char* first = raw->data();
    const char* last = raw->data() + raw->size();
    // from_chars takes a minus sign but no plus, so the plus is skipped by hand.
    if (*first == '+') ++first;
    long parsed = 0;
    auto [end, error] = std::from_chars(first, last, parsed);
    // end must reach last, so "80x" is refused, as are " 80", a lone "+" and digits too large for
    // a long.
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    if (parsed < low || parsed > high) return std::nullopt;
    return parsed;
}

// A host name or an IPv4/IPv6 address: nothing that could change the URL it goes into.
bool plainHost(const std::string& host)
{
    // An empty host would pass all_of; text() has already refused it. Characters such as / ? & #
    // and @ are not in the set, while : and % allow an IPv6 address with a zone.
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(std::uint8_t(c)) || c == '.' || c == '-' || c == ':' || c == '_' || c == '%';
    });
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return char(std::tolower(std::uint8_t(c))); });
    return text;
}

// Other words, such as "yes" or "on", count as false, as does an empty value.
bool truth(const std::string& text) { return text == "1" || lowered(text) == "true"; }

template <class E, std::size_t N>
std::optional<E> match(const std::optional<std::string>& raw, const std::pair<const char*, E> (&table)[N])
{
    if (!raw) return std::nullopt;
    // The names in the tables must be lower case, because only the announced word is lowered. It
    // is not trimmed, so "h264 " finds nothing.
    const std::string key = lowered(*raw);
    for (const auto& [name, e] : table) {
        if (key == name) return e;
    }
    return std::nullopt;
}

constexpr std::pair<const char*, LANFeed::Codec> codecs[] = {{"h264", LANFeed::Codec::h264}, {"h265", LANFeed::Codec::h265}};
constexpr std::pair<const char*, LANFeed::Platform> platforms[] = {
    {"macos", LANFeed::Platform::macos}, {"ios", LANFeed::Platform::ios}, {"ipados", LANFeed::Platform::ipados}};
constexpr std::pair<const char*, LANFeed::AppKind> apps[] = {
    {"composer", LANFeed::AppKind::composer}, {"router", LANFeed::AppKind::router}, {"camera", LANFeed::AppKind::camera}};

} // namespace

std::optional<LANFeed> LANFeed::parse(const std::string& serviceName, const TXTRecord& txt)
{
    LANFeed feed;
    feed.id = serviceName;
    auto session = text(txt, "session");
    if (!session) return std::nullopt;
    auto device = text(txt, "device");
    if (!device) return std::nullopt;
    auto stream = text(txt, "stream");
    if (!stream) return std::nullopt;
    auto host = text(txt, "host");
    if (!host || !plainHost(*host)) return std::nullopt;
    auto port = number(txt, "port", 1, 65535);
    if (!port) return std::nullopt;
    auto width = number(txt, "w", 1, maxDimension);
    if (!width) return std::nullopt;
    auto height = number(txt, "h", 1, maxDimension);
    if (!height) return std::nullopt;
    auto fps = number(txt, "fps", 1, maxFrameRate);
    if (!fps) return std::nullopt;
    auto codec = match(value(txt, "codec"), codecs);
    if (!codec) return std::nullopt;
    // The key must be there, but its value is free: an audio key without a value gives a feed
    // without sound.
    auto audio = value(txt, "audio");
    if (!audio) return std::nullopt;
    auto platform = match(value(txt, "plat"), platforms);
    if (!platform) return std::nullopt;
    auto app = match(value(txt, "app"), apps);
    if (!app) return std::nullopt;

    feed.session = *session;
    feed.device = *device;
    // The name another machine chose: cleaned as every peer's name is.
    feed.name = cleanPeerName(text(txt, "name").value_or(""));
    // The device name steps in when the announced name is missing, too long, unprintable or empty
    // once cleaned.
    if (feed.name.empty()) feed.name = cleanPeerName(*device);
    feed.streamPath = *stream;
    feed.host = *host;
    // The range 1 to 65535 checked above is what makes this cast keep the value.
    feed.port = std::uint16_t(*port);
    feed.width = int(*width);
    feed.height = int(*height);
    feed.fps = int(*fps);
    feed.codec = *codec;
    // A missing hdr key means no HDR; unlike audio, it is not required.
    feed.isHDR = truth(value(txt, "hdr").value_or(""));
    feed.hasAudio = truth(*audio);
    feed.platform = *platform;
    feed.app = *app;
    auto version = value(txt, "appver").value_or("");
    // An overlong or unprintable version becomes empty and does not cost the user the feed.
    feed.appVersion = version.size() <= maxTextLength && printable(version) ? version : "";
    return feed;
}

} // namespace velmora
