// The client's connection to the service: its state, automatic reconnection and resume, the
// idle watchdog, and the ordered, acknowledged sending of messages.
//
// Main thread only (it runs on the Qt event loop of that thread). State-change callbacks are
// delivered through the main queue; none runs after the owning client is destroyed.
#pragma once

#include "Velmora/platform/ably/ClientOptions.h"
#include "Velmora/platform/ably/Completion.h"
#include "Velmora/platform/ably/ListenerSet.h"
#include "Velmora/platform/ably/ProtocolMessage.h"
#include "base/Timer.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::ably {

class WebSocketTransport;

class Connection {
public:
    /// The numbers are those the callers log (0 initialized ... 7 failed).
    enum class State { initialized, connecting, connected, disconnected, suspended, closing, closed, failed };
    struct StateChange {
        State previous;
        State current;
        std::optional<Error> reason;
    };
    using StateCallback = std::function<void(const StateChange&)>;

    State state() const { return state_; }
    /// The service's id of this connection; empty until the first connect.
    const std::string& id() const { return id_; }
    /// The error of the last change that carried one.
    const std::optional<Error>& errorReason() const { return errorReason_; }

    /// Every state change, or only changes into `state`.
    ListenerId on(StateCallback callback);
    ListenerId on(State state, StateCallback callback);
    void off(ListenerId id);

    /// Connects again after close() or a failure (the client connects by itself at creation).
    void connect();
    /// Closes the connection: closing, then closed; no more reconnection.
    void close();

    static const char* stateName(State state);

    // For the client's own types.

    Connection(ClientOptions options, std::weak_ptr<void> alive);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const ClientOptions& options() const { return options_; }
    /// Sends a MESSAGE or PRESENCE with the next msgSerial and calls `done` on its ACK or NACK.
    /// Waits in order while the connection is not connected (bounded); fails at once while
    /// suspended, closing, closed or failed.
    void send(ProtocolMessage message, Completion done);
    /// Sends a control message (ATTACH, DETACH) now; false when not connected.
    bool sendNow(const ProtocolMessage& message);
    /// Channel traffic, routed by the client.
    std::function<void(const ProtocolMessage&)> onChannelMessage;
    /// Synchronous notice of every state change, before the callers hear of it.
    std::function<void(State previous, State current, const std::optional<Error>& reason)> onStateInternal;

    /// Messages that may wait for the connection; later ones fail at once.
    static constexpr std::size_t maxPending = 1000;

private:
    struct Pending {
        ProtocolMessage message;
        Completion done;
        bool sent = false;
    };

    void openTransport();
    void dropTransport(bool sendClose);
    void onMessage(ProtocolMessage message);
    void onConnected(const ProtocolMessage& message);
    void onAck(const ProtocolMessage& message, bool ack);
    void transportLost(const Error& reason);
    /// No transport, no timers, no resume, nothing waiting (fails with `reason`).
    void endConnection(const Error& reason);
    void fail(const Error& reason);
    void finishClose();
    void failPending(const Error& reason);
    void flushPending();
    void scheduleRetry(double seconds);
    void armIdleTimer(Clock::Duration after);
    void checkIdle();
    void setState(State state, std::optional<Error> reason = std::nullopt);
    std::unique_ptr<Timer> after(Clock::Duration delay, std::function<void()> handler);

    ClientOptions options_;
    Clock& clock_;
    std::weak_ptr<void> alive_;
    State state_ = State::initialized;
    std::string id_;
    std::string key_; // the resume key: a secret of this connection, never logged
    std::optional<Error> errorReason_;
    std::unique_ptr<WebSocketTransport> transport_;
    ListenerSet<StateChange, State> listeners_;
    std::deque<Pending> pending_;
    std::int64_t nextSerial_ = 0;
    Clock::Duration maxIdleInterval_ = seconds(15);
    Clock::Duration connectionStateTtl_ = seconds(120);
    Clock::TimePoint lastActivity_{};
    std::optional<Clock::TimePoint> disconnectedSince_;
    std::unique_ptr<Timer> retryTimer_;
    std::unique_ptr<Timer> requestTimer_; // connect or close answer
    std::unique_ptr<Timer> idleTimer_;
};

} // namespace velmora::ably
