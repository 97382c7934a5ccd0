#include "Velmora/control/WatchPresence.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

namespace velmora {

WatchPresence::WatchPresence(std::string devicePin) : devicePin_(std::move(devicePin)) {}

void WatchPresence::join(ably::Realtime& client)
{
    if (devicePin_.empty()) return;
    channel_ = client.channel(AblyConfiguration::watchChannelPrefix + devicePin_);
    hasEntered_ = false;
    hasAttached_ = false;
    announced_.reset();
    std::weak_ptr<int> alive = alive_;
    ably::Channel* channel = channel_.get();
    channel_->on(ably::Channel::State::attached, [this, alive, channel](const ably::Channel::StateChange& change) {
        if (!alive.expired() && channel_.get() == channel) attachedAgain(change.resumed);
    });
    channel_->attach();
}

void WatchPresence::attachedAgain(bool resumed)
{
    const bool first = !hasAttached_;
    hasAttached_ = true;
    if (first || resumed || !hasEntered_ || !announced_) return;
    channel_->presence().enter(*announced_);
    log::line("[Ably] watch presence enter again code=" + devicePin_ + " (reattached without resuming)");
}

void WatchPresence::announce(WatchPresenceFacts facts)
{
    if (!channel_) return;
    facts.devicePin = devicePin_;
    auto data = std::make_shared<const nlohmann::json>(watchPresenceData(facts));
    announced_ = data;
    const std::string where = "code=" + devicePin_ + " room=" + loggableText(facts.roomName);
    if (!hasEntered_) {
        hasEntered_ = true;
        channel_->presence().enter(*data);
        log::line("[Ably] watch presence enter " + where);
    } else {
        channel_->presence().update(*data);
        log::line("[Ably] watch presence update " + where);
    }
}

void WatchPresence::leave()
{
    if (!channel_ || !hasEntered_) return;
    hasEntered_ = false;
    announced_.reset();
    channel_->presence().leave();
    log::line("[Ably] watch presence leave code=" + devicePin_);
}

void WatchPresence::detach()
{
    if (channel_) channel_->detach();
}

void WatchPresence::drop()
{
    channel_.reset();
    hasEntered_ = false;
    hasAttached_ = false;
    announced_.reset();
}

} // namespace velmora
