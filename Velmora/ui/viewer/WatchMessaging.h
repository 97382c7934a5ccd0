// One messaging connection of the viewer's chat: channels by name and the connection's
// state. WatchChatController opens one per connect and closes it on disconnect. The app's
// implementation is a client of the realtime service (AblyWatchMessaging); tests use a
// stand-in.
//
// Threads: main thread only; callbacks arrive there.
#pragma once

#include "Velmora/calls/MessagingChannel.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class WatchMessaging {
public:
    /// Opens a connection as `clientId` (it connects at once).
    using Factory = std::function<std::unique_ptr<WatchMessaging>(const std::string& clientId)>;

    virtual ~WatchMessaging() = default;
    /// The channel of that name (the same channel for the same name).
    virtual std::shared_ptr<MessagingChannel> channel(const std::string& name) = 0;
    /// Every change of the connection: `connected` is true only in the connected state.
    virtual void onConnectionChange(std::function<void(bool connected)> callback) = 0;
    /// Closes the connection; no callback runs afterwards.
    virtual void close() = 0;
};

} // namespace velmora
