// The camera's presence on the watch channel "kivo:watch:" + its six-digit device code, where
// a viewer holding the code finds the camera while it streams: entered when a stream starts,
// updated when it starts again, left when it stops. The service forgets the presence of a
// connection that comes back without resuming; the channel's presence enters what it last
// took again then (ably::Presence), so nothing here does. An announcement the service refused
// is sent again after a back-off until it is taken, left or the channel detached
// (ably::OwnPresence): the viewers would not find the camera otherwise.
//
// Owned by CameraAblyController, which joins the channel on its messaging client at every
// connect, gives the presence the facts of each stream and drops the channel on disconnect.
//
// Threads: main thread only.
#pragma once

#include "Velmora/control/WatchPresenceData.h"
#include "Velmora/platform/ably/OwnPresence.h"

#include <memory>
#include <string>

namespace velmora {

namespace ably {
class Realtime;
class Channel;
} // namespace ably

class WatchPresence {
public:
    /// `devicePin` is the code viewers type (empty: the camera has no watch presence).
    explicit WatchPresence(std::string devicePin);

    /// Attaches the watch channel on `client` (not yet entered).
    void join(ably::Realtime& client);
    /// Enters presence with `facts` (the device code filled in), or updates it once entered;
    /// nothing without a joined channel.
    void announce(WatchPresenceFacts facts);
    /// Leaves presence once entered.
    void leave();
    /// Detaches the channel (the client is closed next).
    void detach();
    /// Forgets the channel; the presence counts as not entered.
    void drop();

    /// The channel is joined (there is a device code and a connection).
    bool isJoined() const { return channel_ != nullptr; }
    const std::string& devicePin() const { return devicePin_; }
    bool hasEntered() const { return hasEntered_; }

private:
    std::string devicePin_;
    std::shared_ptr<ably::Channel> channel_;
    bool hasEntered_ = false;
    ably::OwnPresence own_;
};

} // namespace velmora
