// Where a message received on the camera channel goes. Malformed messages (no name, data
// not an object, a command without a text "type", a chat line without text) and the
// camera's own command echoes are dropped here, without a reply or a log line.
//
// A pure function; the controller calls it on the main thread for each message.
#pragma once

#include <string>

namespace velmora {

namespace ably {
struct Message;
}

enum class CameraChannelRoute {
    drop,
    /// "producer:command" of type "camera:requestStatus": answered for anyone.
    statusRequest,
    /// Any other "producer:command": the lease-gated stream commands (others drop there).
    gatedCommand,
    controlRequest,
    /// "controller:heartbeat" and "controller:release".
    leaseMessage,
    viewerMessage,
};

CameraChannelRoute cameraChannelRoute(const ably::Message& message, const std::string& ownClientId);

} // namespace velmora
