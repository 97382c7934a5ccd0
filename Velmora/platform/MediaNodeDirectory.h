// The source nodes of the desktop's media graph, as a one-off snapshot: the properties that
// identify a device (node name, maker) and whether the node is running. Built by the
// PipeWire layer; safe from any thread, keeps nothing open between calls.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora {

struct MediaNodeSnapshot {
    std::uint32_t id = 0;
    std::map<std::string, std::string> props;
    bool running = false;
};

/// Every node whose media class is `mediaClass` ("Video/Source", "Audio/Source"), in the
/// graph's order. Fails with the media server's text when none answers.
Result<std::vector<MediaNodeSnapshot>> mediaNodes(const std::string& mediaClass);

} // namespace velmora
