// libFuzzer target: a feed announced on the local network, from the TXT record any machine
// there may send. The input is the record's wire form (length-prefixed strings), read by
// Avahi's own parser and split into keys and values as the service watcher does; then
// LANFeed::parse reads it.
//
// Checked: no fault on any record; a feed it gives keeps every bound its type promises (port,
// picture size, rate, short printable text, a plain host) and a name cleaned as peer text.
#include "Velmora/avfeed/LANFeed.h"
#include "base/PeerText.h"

#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool shortPrintable(const std::string& text)
{
    return text.size() <= velmora::LANFeed::maxTextLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::uint8_t(c) >= 0x20 && c != 0x7f; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    AvahiStringList* list = nullptr;
    if (avahi_string_list_parse(data, size, &list) != 0) return 0;
    velmora::LANFeed::TXTRecord txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t length = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &length) != 0 || !key) continue;
        std::optional<std::string> text;
        if (value) text = std::string(value, length);
        txt.emplace(key, std::move(text));
        avahi_free(key);
        avahi_free(value);
    }
    avahi_string_list_free(list);

    const auto feed = velmora::LANFeed::parse("Studio Mac", txt);
    if (!feed) return 0;
    if (feed->port == 0 || feed->width < 1 || feed->width > velmora::LANFeed::maxDimension || feed->height < 1 ||
        feed->height > velmora::LANFeed::maxDimension || feed->fps < 1 || feed->fps > velmora::LANFeed::maxFrameRate)
        std::abort();
    for (const auto* text : {&feed->session, &feed->device, &feed->streamPath, &feed->host, &feed->appVersion})
        if (!shortPrintable(*text)) std::abort();
    if (feed->session.empty() || feed->device.empty() || feed->streamPath.empty() || feed->host.empty()) std::abort();
    for (const char c : feed->host)
        if (!std::isalnum(std::uint8_t(c)) && std::string(".-:_%").find(c) == std::string::npos) std::abort();
    // The name shown for the feed (the device's when it has none) is cleaned as peer text.
    if (velmora::cleanPeerName(feed->name) != feed->name) std::abort();
    if (feed->name.empty() && !velmora::cleanPeerName(feed->device).empty()) std::abort();
    return 0;
}
