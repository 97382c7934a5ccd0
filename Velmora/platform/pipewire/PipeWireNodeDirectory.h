// A one-off snapshot of the source nodes the user's PipeWire daemon publishes, with the
// properties that identify a device: node name, maker and whether the node is running.
// Each call connects, waits for the daemon's answers (bounded) and disconnects, so it is
// safe from any thread and keeps nothing open between calls.
#pragma once

#include "Velmora/platform/MediaNodeDirectory.h"

#include <string>
#include <vector>

namespace velmora {

using PipeWireNodeSnapshot = MediaNodeSnapshot;

class PipeWireNodeDirectory {
public:
    /// Every node whose media class is `mediaClass` ("Video/Source", "Audio/Source"), in the
    /// registry's order. Fails with the library's text when no daemon answers.
    static Result<std::vector<PipeWireNodeSnapshot>> nodes(const std::string& mediaClass);
};

} // namespace velmora
