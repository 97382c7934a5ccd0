/*
 * Puts the camera's facts on one channel and takes them off again, with one flag choosing between
 * enter and update. Joining sets the channel the other steps use; after a leave, the next
 * announcement enters afresh on it. Detaching keeps both channel and flag, which dropping clears.
 */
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
    own_.stop();
    channel_ = client.channel(AblyConfiguration::watchChannelPrefix + devicePin_);
    hasEntered_ = false;
    channel_->attach();
}

void WatchPresence::announce(WatchPresenceFacts facts)
{
    if (!channel_) return;
    // Overwrites whatever code the caller filled in, so the data matches the joined channel.
    facts.devicePin = devicePin_;
    const nlohmann::json data = watchPresenceData(facts);
    const std::string where = "code=" + devicePin_ + " room=" + loggableText(facts.roomName);
    if (!hasEntered_) {
        // Set once the enter is asked for, without waiting for its result, so a second
        // announcement updates.
        hasEntered_ = true;
        own_.enter(channel_, data);
        log::line("[Ably] watch presence enter " + where);
    } else {
        own_.update(channel_, data);
        log::line("[Ably] watch presence update " + where);
    }
}

void WatchPresence::leave()
{
    if (!channel_ || !hasEntered_) return;
    hasEntered_ = false;
    own_.leave(channel_);
    log::line("[Ably] watch presence leave code=" + devicePin_);
}

void WatchPresence::detach()
{
    own_.stop();
    if (channel_) channel_->detach();
}

void WatchPresence::drop()
{
    own_.stop();
    channel_.reset();
    hasEntered_ = false;
}

} // namespace velmora
