// This client's presence on one channel, as its owner wants it, until the service takes it: an
// enter or update the service refused (or could not take while the channel was away) is sent
// again after a back-off that doubles from `firstRetry` up to `longestRetry`, with the latest
// data wanted, until the service accepts one, a newer announcement replaces it, or the owner
// leaves or stops. Without it a refused enter is never entered again: the channel's presence
// enters again after a reconnect only what the service took (ably::Presence).
//
// Owned by whoever announces the client on a channel (the camera's watch and control
// presence, a call's lobby). Threads: main thread only; answers and retries run there too.
#pragma once

#include "Velmora/platform/ably/Completion.h"
#include "Velmora/platform/ably/PresenceMessage.h"
#include "base/Clock.h"
#include "base/Timer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace velmora::ably {

class Channel;

class OwnPresence {
public:
    explicit OwnPresence(Clock::Duration firstRetry = std::chrono::seconds(1),
                         Clock::Duration longestRetry = std::chrono::seconds(30));
    ~OwnPresence();
    OwnPresence(const OwnPresence&) = delete;
    OwnPresence& operator=(const OwnPresence&) = delete;

    /// Enters presence on `channel` with `data`, kept until taken.
    void enter(const std::shared_ptr<Channel>& channel, const nlohmann::json& data);
    /// Updates presence with `data`, kept until taken.
    void update(const std::shared_ptr<Channel>& channel, const nlohmann::json& data);
    /// Leaves presence (when `channel` is given) and stops retrying.
    void leave(const std::shared_ptr<Channel>& channel);
    /// Stops retrying and forgets the channel, sending nothing (it is detached or dropped).
    void stop();

    /// A retry is waiting for its time.
    bool isRetrying() const { return retry_ != nullptr; }

private:
    void announce(const std::shared_ptr<Channel>& channel, const nlohmann::json& data, PresenceMessage::Action action);
    void send(PresenceMessage::Action action);
    void answered(std::uint64_t serial, const std::optional<Error>& error);

    Clock::Duration firstRetry_;
    Clock::Duration longestRetry_;
    std::weak_ptr<Channel> channel_;
    nlohmann::json wanted_;
    /// The service accepted an enter or update since the first enter: a retry updates.
    bool taken_ = false;
    /// Announcements sent, counted: only the answer to the latest one decides a retry.
    std::uint64_t sent_ = 0;
    Clock::Duration nextDelay_;
    std::unique_ptr<Timer> retry_;
    /// Lets late answers and retries of a destroyed owner go.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace velmora::ably
