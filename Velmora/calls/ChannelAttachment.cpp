/*
 * Ties an owner's listeners and a repeating timer to one channel at a time. bind() must come
 * before listen(), which uses the channel and the attachment number set there; detach() undoes
 * both.
 */
#include "Velmora/calls/ChannelAttachment.h"

#include "base/Timer.h"

namespace velmora {

ChannelAttachment::ChannelAttachment() = default;

ChannelAttachment::~ChannelAttachment()
{
    if (timer_) timer_->cancel();
}

template <class... Args>
std::function<void(Args...)> ChannelAttachment::current(std::function<void(Args...)> listener) const
{
    // Keeps the number of the attachment it was made for. After a detach and a new bind channel_
    // is set again, so the number is what stops a late callback of the old channel. Holding
    // `alive` keeps the owner through the call.
    return [owner = owner_, self = this, attachment = attachment_, listener = std::move(listener)](Args... args) {
        // `self` is a member of the owner: alive while the owner is.
        const auto alive = owner.lock();
        if (alive && self->channel_ && self->attachment_ == attachment) listener(args...);
    };
}

void ChannelAttachment::bind(std::weak_ptr<const void> owner, std::shared_ptr<MessagingChannel> channel)
{
    owner_ = std::move(owner);
    channel_ = std::move(channel);
    ++attachment_;
}

void ChannelAttachment::listen(const std::string& messageName, Listeners listeners, Clock::Duration tickInterval,
                               Clock& clock)
{
    // The message, attached and tick listeners are wrapped unchecked and must be set. The others
    // are tested first, because a wrapped listener is no longer empty.
    messageListener_ = channel_->subscribe(messageName, current(std::move(listeners.message)));
    if (listeners.members) channel_->presenceMembers(current(std::move(listeners.members)));
    if (listeners.presence) presenceListener_ = channel_->subscribePresence(current(std::move(listeners.presence)));
    attachedListener_ = channel_->onAttachment(true, current(std::move(listeners.attached)));
    if (listeners.detached) detachedListener_ = channel_->onAttachment(false, current(std::move(listeners.detached)));
    timer_ = Timer::onMain(tickInterval, true, current(std::move(listeners.tick)), clock);
}

void ChannelAttachment::detach()
{
    if (channel_) {
        channel_->unsubscribe(messageListener_);
        if (presenceListener_) channel_->unsubscribePresence(presenceListener_);
        channel_->offAttachment(attachedListener_);
        if (detachedListener_) channel_->offAttachment(detachedListener_);
    }
    // Zero means no subscription, which the tests above rely on.
    messageListener_ = presenceListener_ = attachedListener_ = detachedListener_ = 0;
    channel_.reset();
    ++attachment_;
    if (timer_) timer_->cancel();
    timer_.reset();
}

} // namespace velmora
