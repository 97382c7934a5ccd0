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
    channel_->attach();
}

void WatchPresence::announce(WatchPresenceFacts facts)
{
    if (!channel_) return;
    facts.devicePin = devicePin_;
    const nlohmann::json data = watchPresenceData(facts);
    const std::string where = "code=" + devicePin_ + " room=" + loggableText(facts.roomName);
    if (!hasEntered_) {
        hasEntered_ = true;
        channel_->presence().enter(data);
        log::line("[Ably] watch presence enter " + where);
    } else {
        channel_->presence().update(data);
        log::line("[Ably] watch presence update " + where);
    }
}

void WatchPresence::leave()
{
    if (!channel_ || !hasEntered_) return;
    hasEntered_ = false;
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
}

} // namespace velmora
