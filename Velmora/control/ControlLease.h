// The operator control lease of the camera: one remote operator at a time asks for control
// ("controller:controlRequest"), the person at the camera allows or denies, the holder keeps
// the lease with "controller:heartbeat" and gives it back with "controller:release"; the
// lease ends on 30 s of silence, on departure and on local actions. Only the holder's stream
// and recording commands pass `isAuthorisedCommand`.
//
// A lease is bound to the client id and to the messaging connection it was asked on: the
// service stamps every message with its sender's connection id, which a sender cannot
// choose, while anyone holding the messaging key may claim any client id. A resumed
// connection keeps its id, so the holder keeps the lease across a brief network loss.
//
// Owned by CameraAblyController, which feeds it the channel's messages and presence leaves
// and publishes what the hooks ask for. Threads: main thread only; the 2 s check runs as a
// Timer through the executor given to startChecks() (the main queue in the app).
#pragma once

#include "Velmora/control/PendingControllerAuthRequest.h"
#include "base/Clock.h"
#include "base/Timer.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velmora {

namespace ably {
struct Message;
}

class ControlLease {
public:
    struct Hooks {
        /// The messaging connection is up and the camera channel attached.
        std::function<bool()> isLinkReady;
        /// Send "controller:authResult" for `request`.
        std::function<void(bool approved, const PendingControllerAuthRequest& request)> publishAuthResult;
        /// Send "camera:controlState".
        std::function<void()> publishControlState;
        /// Send "camera:state", forced.
        std::function<void()> publishCameraStateForced;
    };

    static constexpr std::int64_t leaseMessageWindowMillis = 15000;
    static constexpr std::int64_t streamCommandWindowMillis = 10000;
    static constexpr Clock::Duration requestTimeout = std::chrono::seconds(30);
    static constexpr Clock::Duration heartbeatTimeout = std::chrono::seconds(30);
    static constexpr Clock::Duration checkInterval = std::chrono::seconds(2);

    ControlLease(Clock& clock, Hooks hooks);

    /// A new control session: a new id, and every request id may be used again.
    void renewSession();
    const std::string& sessionID() const { return sessionID_; }

    /// Runs `tick()` every 2 s through `executor` until stopChecks() (or destruction).
    void startChecks(Timer::Executor executor);
    void stopChecks();
    /// Denies a request not answered within 30 s; revokes a lease silent for over 30 s.
    void tick();

    /// "controller:controlRequest": becomes the pending request when the link is up, the
    /// session and request ids are good, the "ts" is fresh, nothing is pending or held and the
    /// request id is new in this session; otherwise dropped silently.
    void handleControlRequest(const ably::Message& message);
    /// "controller:heartbeat" and "controller:release" from the holder (or pending requester)
    /// on its own connection, with its request id, the current session and a fresh "ts".
    void handleHeartbeatOrRelease(const ably::Message& message);
    /// A member left the channel's presence: the holder (or requester) leaving ends control.
    void handlePresenceLeave(const std::string& clientId, const std::string& connectionId);

    /// The screen's allow: grants the pending request when within its deadline and the link
    /// is up; otherwise denies it.
    void approve();
    /// The screen's deny (or the prompt dismissed).
    void deny();
    /// Ends the lease and any pending request; the holder (or requester) is refused, and the
    /// control and camera states are published even when nothing was held.
    void endControl(const std::string& reason);

    /// A "camera:startStream", "camera:stopStream", "camera:startRecording" or
    /// "camera:stopRecording" of the holder, on its connection, with its request id, the
    /// current session and a "ts" less than 10 s from now.
    bool isAuthorisedCommand(const ably::Message& message) const;

    const std::optional<PendingControllerAuthRequest>& pending() const { return pending_; }
    const std::optional<PendingControllerAuthRequest>& holder() const { return holder_; }
    const std::string& lastControlAction() const { return lastControlAction_; }
    void setLastControlAction(std::string action) { lastControlAction_ = std::move(action); }

    /// The data of "controller:authResult" (seven keys).
    nlohmann::json authResultData(bool approved, const PendingControllerAuthRequest& request) const;
    /// The data of "camera:controlState" (nine keys).
    nlohmann::json controlStateData(bool isStreaming, bool startedRemotely, const std::string& sharingState) const;

    /// How many request ids the session remembers against replays (at most rememberedRequestLimit).
    std::size_t rememberedRequestCount() const { return seenRequestOrder_.size(); }
    /// Every request that became pending was put to the user; its id is refused for the rest
    /// of the session (a sender can stamp a replay with a fresh "ts"). Past this many ids the
    /// oldest are forgotten, so a session that lasts for days stays bounded.
    static constexpr std::size_t rememberedRequestLimit = 4096;

    /// Whether wall-clock milliseconds `ts` lies strictly less than `window` from now.
    bool isFresh(const nlohmann::json* ts, std::int64_t window) const;

private:
    std::int64_t nowMillis() const;
    bool linkReady() const { return hooks_.isLinkReady && hooks_.isLinkReady(); }

    Clock& clock_;
    Hooks hooks_;
    std::string sessionID_;
    /// The request ids of this session that were put to the user, and their order.
    std::set<std::string> seenRequestIDs_;
    std::deque<std::string> seenRequestOrder_;
    std::optional<PendingControllerAuthRequest> pending_;
    std::optional<PendingControllerAuthRequest> holder_;
    std::string lastControlAction_ = "localOnly";
    Clock::TimePoint lastHeartbeat_{};
    Clock::TimePoint pendingDeadline_{};
    std::unique_ptr<Timer> checkTimer_;
};

} // namespace velmora
