// What TransportPresenceEmitter needs of the messaging service: one client on one tenant's
// channel, presence enter, update and leave with their results, and word of a reconnect. The
// app's link is a messaging client of its own (makeAblyTransportPresenceLink); tests use a
// fake.
#pragma once

#include "base/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

namespace ably {
struct ClientOptions;
} // namespace ably

class TransportPresenceLink {
public:
    /// Called on the main thread: no error on success.
    using Result = std::function<void(const std::optional<Error>&)>;

    virtual ~TransportPresenceLink() = default;
    virtual void enter(const nlohmann::json& data, Result done) = 0;
    virtual void update(const nlohmann::json& data, Result done) = 0;
    /// Leaves presence (when entered), detaches and closes; no callback runs afterwards.
    virtual void close(bool leavePresence) = 0;
    /// `callback` runs each time the link's channel is attached again after a loss. Presence
    /// the service lost meanwhile (a connection that came back without resuming) the link
    /// enters again by itself, with what was last entered or updated.
    virtual void onReconnected(std::function<void()> callback) = 0;
};

/// Makes a link for a client id on a channel with a messaging key.
using TransportPresenceLinkFactory = std::function<std::unique_ptr<TransportPresenceLink>(
    const std::string& key, const std::string& clientId, const std::string& channel)>;

/// The app's link: a messaging client of the emitter's own (main thread only).
std::unique_ptr<TransportPresenceLink> makeAblyTransportPresenceLink(const std::string& key,
                                                                     const std::string& clientId,
                                                                     const std::string& channel);
/// The same with the client's options given whole (a test's service and clock).
std::unique_ptr<TransportPresenceLink> makeAblyTransportPresenceLinkWith(const ably::ClientOptions& options,
                                                                         const std::string& channel);

} // namespace velmora
