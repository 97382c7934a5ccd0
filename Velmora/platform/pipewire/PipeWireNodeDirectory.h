// The source nodes the user's PipeWire daemon publishes, with the properties that identify a
// device (node name, maker) and whether the node is running: a read of the owner's cache,
// so it answers at once from any thread and never waits for the daemon.
#pragma once

#include "Velmora/platform/MediaNodeDirectory.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

class PipeWireOwner;

using PipeWireNodeSnapshot = MediaNodeSnapshot;

class PipeWireNodeDirectory {
public:
    /// Every node whose media class is `mediaClass` ("Video/Source", "Audio/Source") that
    /// `owner` knows, in id order. Fails when the owner has lost its daemon.
    static Result<std::vector<PipeWireNodeSnapshot>> nodes(const PipeWireOwner& owner, const std::string& mediaClass);
};

} // namespace velmora
