// libFuzzer target: what a watch code's channel members announce in their presence data, which
// any member of that channel may set, read into the camera to play; and the watch code a user
// types, checked before anything connects.
//
// The input is the presence data's JSON text (and, as it is, the typed code).
//
// Checked: no fault on any data; a resolution names a room and a play path that is a safe
// stream path (it goes into an SRT stream id as it is).
#include "Velmora/sessions/SessionURLs.h"
#include "Velmora/sessions/WatchCodeResolver.h"
#include "tests/fuzz/FuzzSteps.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velmora::fuzz::silenceLogs();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)velmora::WatchCodeResolver::isWatchCode(text);

    const auto payload = nlohmann::json::parse(text, nullptr, false);
    const auto resolution = velmora::WatchCodeResolver::resolutionFor("123456", payload);
    if (!resolution) return 0;
    if (resolution->code != "123456" || resolution->room.empty()) std::abort();
    if (!velmora::isSafeStreamPath(resolution->playPath)) std::abort();
    return 0;
}
