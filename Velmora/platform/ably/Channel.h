// A channel of the service by name: attach and detach, its state, publishing named messages
// with JSON data, and subscribing to them. Its presence is `presence()`.
//
// Main thread only. Callbacks arrive through the main queue; none runs once the client that
// made the channel is gone (a channel kept past its client is inert).
#pragma once

#include "Velmora/platform/ably/Completion.h"
#include "Velmora/platform/ably/Connection.h"
#include "Velmora/platform/ably/ListenerSet.h"
#include "Velmora/platform/ably/Message.h"
#include "base/Timer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ably {

class Presence;

class Channel {
public:
    enum class State { initialized, attaching, attached, detaching, detached, suspended, failed };
    struct StateChange {
        State previous;
        State current;
        std::optional<Error> reason;
        /// Attached with the message stream unbroken since the last attach.
        bool resumed = false;
    };
    using StateCallback = std::function<void(const StateChange&)>;
    using MessageCallback = std::function<void(const Message&)>;

    const std::string& name() const { return name_; }
    State state() const { return state_; }
    const std::optional<Error>& errorReason() const { return errorReason_; }

    /// Attaches; `done` once attached or failed. After a lost connection the channel attaches
    /// again by itself, and every attach reports "attached" again; so does an attach the
    /// service makes by itself after losing the channel's continuity (from attached to
    /// attached, not resumed).
    void attach(Completion done = {});
    void detach(Completion done = {});

    /// Every state change, or only changes into `state`.
    ListenerId on(StateCallback callback);
    ListenerId on(State state, StateCallback callback);
    void off(ListenerId id);

    /// Publishes a named message whose data is `data` (a JSON object in this system).
    /// `done` runs on the service's acknowledgement or refusal; leave it empty to fire and forget.
    void publish(const std::string& name, const nlohmann::json& data, Completion done = {});

    /// Every message, or only those named `name`. Subscribing attaches the channel.
    ListenerId subscribe(MessageCallback callback);
    ListenerId subscribe(const std::string& name, MessageCallback callback);
    void unsubscribe(ListenerId id);
    void unsubscribeAll();

    Presence& presence() { return *presence_; }

    static const char* stateName(State state);

    // For the client's own types.

    Channel(std::string name, std::weak_ptr<Connection> connection, std::weak_ptr<void> alive, Clock& clock);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void onProtocolMessage(const ProtocolMessage& message);
    void onConnectionState(Connection::State current, const std::optional<Error>& reason);
    /// The client is going away: forget every callback and stop every timer.
    void invalidate();
    std::shared_ptr<Connection> connection() const { return connection_.lock(); }
    const std::weak_ptr<void>& alive() const { return alive_; }
    /// The clock of the channel's client (its timers and those of what works on the channel).
    Clock& clock() const { return clock_; }

private:
    void requestAttach();
    void sendAttach();
    void sendDetach();
    void onAttached(const ProtocolMessage& message);
    void onDetached(const ProtocolMessage& message);
    void onMessages(const ProtocolMessage& message);
    void setState(State state, std::optional<Error> reason = std::nullopt, bool resumed = false);
    void finishWaiters(std::vector<Completion>& waiters, const std::optional<Error>& error);

    std::string name_;
    std::weak_ptr<Connection> connection_;
    std::weak_ptr<void> alive_;
    Clock& clock_;
    State state_ = State::initialized;
    std::optional<Error> errorReason_;
    /// The service's position in this channel's stream, sent back on a re-attach.
    std::string channelSerial_;
    std::vector<Completion> attachWaiters_;
    std::vector<Completion> detachWaiters_;
    std::unique_ptr<Timer> requestTimer_;
    std::unique_ptr<Timer> retryTimer_;
    ListenerSet<StateChange, State> stateListeners_;
    ListenerSet<Message, std::string> messageListeners_;
    std::unique_ptr<Presence> presence_;
};

} // namespace velmora::ably
