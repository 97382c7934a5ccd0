/*
 * Adapts an Ably channel to the MessagingChannel interface, translating messages and presence
 * events on their way to the app's callbacks. Each call locks the weak channel pointer for its own
 * duration, so the adapter never keeps the channel alive between calls. Subscriptions and
 * publishing go straight to the channel, while the user's own presence passes through own_, which
 * must be told of leaving and detaching too.
 */
#include "Velmora/calls/AblyMessagingChannel.h"

#include "Velmora/platform/ably/Channel.h"
#include "Velmora/platform/ably/Presence.h"

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

MessagingChannel::Member::Event eventOf(ably::PresenceMessage::Action action)
{
    switch (action) {
    case ably::PresenceMessage::Action::enter:
        return MessagingChannel::Member::Event::enter;
    case ably::PresenceMessage::Action::update:
        return MessagingChannel::Member::Event::update;
    case ably::PresenceMessage::Action::leave:
    // A member reported absent is no longer there, so listeners get it as a leave and need no case
    // of their own.
    case ably::PresenceMessage::Action::absent:
        return MessagingChannel::Member::Event::leave;
    case ably::PresenceMessage::Action::present:
        // Shares the return after the switch, which also gives a value outside the enumerators a
        // defined result.
        break;
    }
    return MessagingChannel::Member::Event::present;
}

MessagingChannel::Member memberOf(const ably::PresenceMessage& message)
{
    MessagingChannel::Member member;
    member.event = eventOf(message.action);
    // An empty id becomes an unset one, so receivers test for presence of the value and not for an
    // empty string.
    if (!message.clientId.empty()) member.clientId = message.clientId;
    member.connectionId = message.connectionId;
    // Borrowed, not copied: the Member is valid only while the message it was made from lives, so
    // a callback that needs the data later must copy it.
    member.data = &message.data;
    return member;
}

} // namespace

AblyMessagingChannel::AblyMessagingChannel(std::weak_ptr<ably::Channel> channel) : channel_(std::move(channel)) {}

MessagingChannel::Handle AblyMessagingChannel::subscribe(const std::string& name,
                                                         std::function<void(const Received&)> callback)
{
    auto channel = channel_.lock();
    // With the channel gone there is nothing to register, and 0 stands for no subscription.
    if (!channel) return 0;
    return channel->subscribe(name, [callback = std::move(callback)](const ably::Message& message) {
        std::optional<std::string> clientId;
        if (!message.clientId.empty()) clientId = message.clientId;
        callback(Received{message.data, clientId, message.connectionId});
    });
}

void AblyMessagingChannel::unsubscribe(Handle handle)
{
    if (auto channel = channel_.lock()) channel->unsubscribe(handle);
}

void AblyMessagingChannel::publish(const std::string& name, const nlohmann::json& data)
{
    if (auto channel = channel_.lock()) channel->publish(name, data);
}

void AblyMessagingChannel::presenceMembers(std::function<void(const std::vector<Member>&)> callback)
{
    auto channel = channel_.lock();
    if (!channel) return;
    channel->presence().get([callback = std::move(callback)](const std::vector<ably::PresenceMessage>& members,
                                                             const std::optional<Error>& error) {
        // A failed request never reaches the callback, so a caller cannot take a failure for an
        // empty member list.
        if (error) return;
        std::vector<Member> out;
        // These entries point into the list the channel handed over, so they must not be kept
        // beyond the callback.
        for (const auto& m : members) out.push_back(memberOf(m));
        callback(out);
    });
}

MessagingChannel::Handle AblyMessagingChannel::subscribePresence(std::function<void(const Member&)> callback)
{
    auto channel = channel_.lock();
    if (!channel) return 0;
    return channel->presence().subscribe(
        [callback = std::move(callback)](const ably::PresenceMessage& message) { callback(memberOf(message)); });
}

void AblyMessagingChannel::unsubscribePresence(Handle handle)
{
    if (auto channel = channel_.lock()) channel->presence().unsubscribe(handle);
}

void AblyMessagingChannel::enterPresence(const nlohmann::json& data)
{
    if (auto channel = channel_.lock()) own_.enter(channel, data);
}

void AblyMessagingChannel::updatePresence(const nlohmann::json& data)
{
    if (auto channel = channel_.lock()) own_.update(channel, data);
}

void AblyMessagingChannel::leavePresence()
{
    // Called even when the lock yields null, unlike entering and updating, so own_ learns that the
    // presence is no longer wanted although the channel is gone.
    own_.leave(channel_.lock());
}

MessagingChannel::Handle AblyMessagingChannel::onAttachment(bool attached, std::function<void()> callback)
{
    auto channel = channel_.lock();
    if (!channel) return 0;
    if (attached)
        return channel->on(ably::Channel::State::attached,
                           [callback = std::move(callback)](const ably::Channel::StateChange&) { callback(); });
    // The other case listens to every state change and filters, since three different states count
    // as the loss of the attachment.
    return channel->on([callback = std::move(callback)](const ably::Channel::StateChange& change) {
        using S = ably::Channel::State;
        // Passing states such as attaching do not fire the callback.
        if (change.current == S::detached || change.current == S::suspended || change.current == S::failed)
            callback();
    });
}

void AblyMessagingChannel::offAttachment(Handle handle)
{
    if (auto channel = channel_.lock()) channel->off(handle);
}

bool AblyMessagingChannel::isAttached() const
{
    auto channel = channel_.lock();
    return channel && channel->state() == ably::Channel::State::attached;
}

void AblyMessagingChannel::unsubscribeAll()
{
    if (auto channel = channel_.lock()) {
        // Message and presence listeners are registered on separate objects, so clearing one
        // leaves the other in place.
        channel->unsubscribeAll();
        channel->presence().unsubscribeAll();
    }
}

void AblyMessagingChannel::detach()
{
    // Stopped before the detach, and without needing the channel, so that no repeated presence
    // entry follows on a channel being given up.
    own_.stop();
    if (auto channel = channel_.lock()) channel->detach();
}

} // namespace velmora
