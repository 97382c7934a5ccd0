// The presence of one channel: enter, update and leave with JSON data, presence events, and
// the members present once the service's SYNC is complete.
//
// This client's own presence outlives its connection: after an attach that did not resume (a
// new connection, or a channel whose continuity the service lost) it is entered again with
// what the service last accepted of it, until it leaves. An enter or update the service
// refused is not: its caller heard of the refusal and tries again if it wants to. Once: a caller that enters, updates or
// leaves while the attach is reported (from the channel's "attached" listeners, or queued
// for the attach) is what this client is now, and nothing else is sent.
//
// Main thread only; callbacks arrive through the main queue (see Channel).
#pragma once

#include "Velmora/platform/ably/Channel.h"
#include "Velmora/platform/ably/PresenceMessage.h"

#include <cstdint>
#include <map>
#include <vector>

namespace velmora::ably {

class Presence {
public:
    using EventCallback = std::function<void(const PresenceMessage&)>;
    using MembersCallback = std::function<void(const std::vector<PresenceMessage>&, const std::optional<Error>&)>;

    /// Enters this client (its client id) with `data`; attaches the channel when needed.
    void enter(const nlohmann::json& data, Completion done = {});
    void update(const nlohmann::json& data, Completion done = {});
    void leave(const nlohmann::json& data = nullptr, Completion done = {});

    /// Every presence event, or only those of `action`. Subscribing attaches the channel.
    ListenerId subscribe(EventCallback callback);
    ListenerId subscribe(PresenceMessage::Action action, EventCallback callback);
    void unsubscribe(ListenerId id);
    void unsubscribeAll();

    /// The members present (action "present"), once the channel is attached and in sync;
    /// attaches the channel when needed.
    void get(MembersCallback callback);

    // For the channel.

    explicit Presence(Channel& channel);
    /// The channel is attached; `resumed` when the service kept its state (and so this
    /// client's presence) since the last attach.
    void onAttached(bool hasPresence, bool resumed);
    void onPresence(const ProtocolMessage& message, bool isSync);
    void onChannelState(Channel::State state, const std::optional<Error>& reason);
    void invalidate();

private:
    void send(PresenceMessage::Action action, const nlohmann::json& data, Completion done);
    void startSync();
    void endSync();
    void syncComplete();
    void put(const PresenceMessage& message);
    void remove(const PresenceMessage& message, bool synthesized);
    void flushQueued();
    void enterAgain();

    struct Queued {
        ProtocolMessage message;
        Completion done;
    };

    Channel& channel_;
    std::map<std::string, PresenceMessage> members_; // by member key
    std::vector<std::string> residual_;              // members not yet confirmed by the running SYNC
    bool syncInProgress_ = false;
    bool inSync_ = false;
    std::vector<MembersCallback> getWaiters_;
    std::vector<Queued> queued_; // enter/update/leave waiting for the attach
    /// What the service holds of this client: the data of its last enter or update the service
    /// accepted, until it leaves. The service drops a member with its connection, so an attach
    /// that did not resume enters it again.
    std::optional<nlohmann::json> own_;
    /// This client's presence messages sent, counted; own_ comes from the one numbered
    /// heldFrom_ (or that one left): an older one's answer comes too late to say anything.
    std::uint64_t sent_ = 0;
    std::uint64_t heldFrom_ = 0;
    /// Enters and updates sent and not answered yet.
    int unanswered_ = 0;
    /// This client sent its presence since the last attach that did not resume: then that,
    /// not own_ again, is its entering again.
    bool announcedSinceAttach_ = false;
    ListenerSet<PresenceMessage, PresenceMessage::Action> listeners_;
};

} // namespace velmora::ably
