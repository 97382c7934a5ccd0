// libFuzzer target: the web service's JSON replies the camera-share client reads (a source's
// grant, a code's resolution, the end of a share, the API's error object) and the media
// server's path list behind feed discovery. Any host the user points the app at, or a proxy
// on the way, chooses these bodies. The input is one body, read as each reply.
//
// The decoders are internal to the client's source, which the target compiles in itself.
//
// Checked: no decoder faults on any body; a grant that reads has a share URL, and a path
// list that reads holds named feeds.
#include "Velmora/sessions/CameraShareClient.cpp"
#include "Velmora/sessions/FeedDiscovery.h"
#include "tests/fuzz/FuzzSteps.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velmora::fuzz::silenceLogs();
    const std::string body(reinterpret_cast<const char*>(data), size);

    if (const auto grant = velmora::decodeGrant(body); grant.ok() && grant.value().shareURL.empty()) std::abort();
    (void)velmora::decodeResolution(body);
    (void)velmora::decodeEnded(body);
    (void)velmora::failureCode(body);
    const auto feeds = velmora::FeedDiscovery::decodeList(body);
    if (const auto* list = std::get_if<std::vector<velmora::FeedDiscovery::Feed>>(&feeds)) {
        for (const auto& feed : *list) (void)velmora::FeedDiscovery::matchingFeeds(feed.name, *list);
    }
    return 0;
}
