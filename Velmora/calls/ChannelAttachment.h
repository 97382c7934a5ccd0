// A feature controller's hold on a messaging channel (talkback and open voice each keep one):
// the channel, the listeners the feature keeps there (its messages; presence, on a viewer; the
// channel becoming attached and, where the feature asks, detached) and its tick timer, made
// together and dropped together. A listener runs only while its owner exists and the
// attachment that made it is still the current one: a late callback from a channel that was
// detached or replaced is dropped.
//
// The owner keeps it as a member (the listeners reach it through that). Threads: main thread
// only, where the channel's callbacks and the timer arrive.
#pragma once

#include "Velmora/calls/MessagingChannel.h"
#include "base/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class Timer;

class ChannelAttachment {
public:
    struct Listeners {
        std::function<void(const MessagingChannel::Received&)> message;
        /// The members present once asked, then each presence event (empty: presence not followed).
        std::function<void(const std::vector<MessagingChannel::Member>&)> members;
        std::function<void(const MessagingChannel::Member&)> presence;
        /// The channel became attached; detached or lost (empty: not listened to).
        std::function<void()> attached;
        std::function<void()> detached;
        /// Each tick of the timer.
        std::function<void()> tick;
    };

    ChannelAttachment();
    /// Stops the timer; leaves the channel alone (it may be half gone): the owner's end
    /// already silences the listeners.
    ~ChannelAttachment();
    ChannelAttachment(const ChannelAttachment&) = delete;
    ChannelAttachment& operator=(const ChannelAttachment&) = delete;

    /// Takes `channel` for a new attachment on behalf of `owner`, after the previous one was
    /// detached; the owner may publish on it before it listens.
    void bind(std::weak_ptr<const void> owner, std::shared_ptr<MessagingChannel> channel);
    /// Listens on the bound channel for messages named `messageName` and the rest of
    /// `listeners`, and starts the tick timer.
    void listen(const std::string& messageName, Listeners listeners, Clock::Duration tickInterval, Clock& clock);
    /// Removes every listener, stops the timer and lets the channel go: no listener of this
    /// attachment runs afterwards.
    void detach();

    /// The bound channel; null when detached.
    MessagingChannel* channel() const { return channel_.get(); }

private:
    template <class... Args>
    std::function<void(Args...)> current(std::function<void(Args...)> listener) const;

    std::weak_ptr<const void> owner_;
    std::shared_ptr<MessagingChannel> channel_;
    std::uint64_t attachment_ = 0; // renewed by every bind/detach; late callbacks compare it
    MessagingChannel::Handle messageListener_ = 0, presenceListener_ = 0, attachedListener_ = 0, detachedListener_ = 0;
    std::unique_ptr<Timer> timer_;
};

} // namespace velmora
