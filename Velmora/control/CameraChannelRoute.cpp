/*
 * Picks a route from the message's name, and for commands and chat lines also from its content; a
 * name that matches nothing ends as drop.
 */
#include "Velmora/control/CameraChannelRoute.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/platform/ably/Message.h"

#include <nlohmann/json.hpp>

namespace velmora {

CameraChannelRoute cameraChannelRoute(const ably::Message& message, const std::string& ownClientId)
{
    if (message.name.empty() || !dictionaryValue(&message.data)) return CameraChannelRoute::drop;
    if (message.name == "producer:command") {
        // An empty client id never counts as the camera's own, so a command from an unidentified
        // sender passes even when ownClientId is empty too.
        if (!message.clientId.empty() && message.clientId == ownClientId) return CameraChannelRoute::drop;
        const nlohmann::json* type = valueAt(message.data, "type");
        // get_ref throws when the value holds another type, so the string test has to come first.
        if (!type || !type->is_string()) return CameraChannelRoute::drop;
        return type->get_ref<const std::string&>() == "camera:requestStatus" ? CameraChannelRoute::statusRequest
                                                                             : CameraChannelRoute::gatedCommand;
    }
    if (message.name == "controller:controlRequest") return CameraChannelRoute::controlRequest;
    if (message.name == "controller:heartbeat" || message.name == "controller:release")
        return CameraChannelRoute::leaseMessage;
    if (message.name == "camera:viewerMessage")
        return trimmedStringValue(valueAt(message.data, "message")).empty() ? CameraChannelRoute::drop
                                                                            : CameraChannelRoute::viewerMessage;
    return CameraChannelRoute::drop;
}

} // namespace velmora
