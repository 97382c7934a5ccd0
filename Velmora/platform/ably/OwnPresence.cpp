/*
 * Sends the presence its owner wants and repeats it from a timer until it is accepted. An
 * announcement stores channel and data, resets the delay and sends under a new serial; the answer
 * to that serial either marks the presence as taken or arms a one-shot timer, which sends the
 * stored data again. The channel is held weakly, so once it is gone the cycle ends by itself.
 */
#include "Velmora/platform/ably/OwnPresence.h"

#include "Velmora/platform/ably/Channel.h"
#include "Velmora/platform/ably/Presence.h"
#include "base/Log.h"

#include <algorithm>

namespace velmora::ably {

// The cap is raised to the first delay if it is smaller: 5 s and 2 s give a constant 5 s.
OwnPresence::OwnPresence(Clock::Duration firstRetry, Clock::Duration longestRetry)
    : firstRetry_(firstRetry), longestRetry_(std::max(firstRetry, longestRetry)), nextDelay_(firstRetry)
{
}

OwnPresence::~OwnPresence() = default;

void OwnPresence::enter(const std::shared_ptr<Channel>& channel, const nlohmann::json& data)
{
    announce(channel, data, PresenceMessage::Action::enter);
}

void OwnPresence::update(const std::shared_ptr<Channel>& channel, const nlohmann::json& data)
{
    announce(channel, data, PresenceMessage::Action::update);
}

void OwnPresence::announce(const std::shared_ptr<Channel>& channel, const nlohmann::json& data,
                           PresenceMessage::Action action)
{
    // `taken_` speaks of one channel only; on another one, or after the old one expired, a retry
    // has to enter first.
    if (channel != channel_.lock()) taken_ = false;
    channel_ = channel;
    wanted_ = data;
    nextDelay_ = firstRetry_;
    send(action);
}

void OwnPresence::leave(const std::shared_ptr<Channel>& channel)
{
    // Stopped before the leave goes out, so the answer to an earlier enter cannot arm a retry that
    // would enter again.
    stop();
    if (channel) channel->presence().leave();
}

void OwnPresence::stop()
{
    retry_.reset();
    channel_.reset();
    taken_ = false;
    ++sent_; // answers still to come decide nothing
    nextDelay_ = firstRetry_;
}

void OwnPresence::send(PresenceMessage::Action action)
{
    retry_.reset();
    auto channel = channel_.lock();
    if (!channel) return;
    const std::uint64_t serial = ++sent_;
    auto done = [this, alive = std::weak_ptr<int>(alive_), serial](const std::optional<Error>& error) {
        if (alive.lock()) answered(serial, error);
    };
    if (action == PresenceMessage::Action::enter) channel->presence().enter(wanted_, std::move(done));
    else channel->presence().update(wanted_, std::move(done));
}

void OwnPresence::answered(std::uint64_t serial, const std::optional<Error>& error)
{
    if (serial != sent_) return; // a newer announcement, a leave or a stop came since
    if (!error) {
        taken_ = true;
        nextDelay_ = firstRetry_;
        return;
    }
    auto channel = channel_.lock();
    if (!channel) return;
    // This wait uses the current delay and the next one doubles: 1, 2, 4, 8, 16 and then 30 s with
    // the defaults.
    const Clock::Duration delay = nextDelay_;
    nextDelay_ = std::min(nextDelay_ * 2, longestRetry_);
    log::line("[Ably] presence on " + channel->name() + " not taken (" + std::to_string(error->code) + "); again in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + " ms");
    retry_ = Timer::onMain(
        delay, false,
        [this, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.lock()) return;
            retry_.reset();
            auto current = channel_.lock();
            // A channel detached or failed for good is not attached again by a retry.
            using S = Channel::State;
            if (!current || current->state() == S::detached || current->state() == S::failed ||
                current->state() == S::detaching)
                return;
            // The action follows what was accepted, not what was asked: a refused update is
            // retried as an enter if nothing was taken on this channel yet.
            send(taken_ ? PresenceMessage::Action::update : PresenceMessage::Action::enter);
        },
        channel->clock());
}

} // namespace velmora::ably
