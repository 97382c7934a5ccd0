// The studio roster's channel and the watch presence: where a studio and a viewer holding
// the device code find this camera.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/LiveStreamConfig.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/control/WatchPresenceData.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

namespace velmora {

// Either channel may be left out: the studio's without a channel name from the roster, the watch
// channel without a device code. The client must exist already.
void CameraAblyController::joinStudioAndWatchChannels()
{
    std::weak_ptr<int> alive = alive_;
    if (const std::optional<std::string> name = studio_.channelName()) {
        studioChannel_ = client_->channel(*name);
        ably::Channel* studio = studioChannel_.get();
        // The raw pointer is compared and not followed. It drops events of a channel that has
        // since been replaced, and the token comes first because studioChannel_ belongs to the
        // controller.
        const auto current = [this, alive, studio] { return !alive.expired() && studioChannel_.get() == studio; };
        studioChannel_->subscribe([this, current](const ably::Message& message) {
            if (current()) studio_.handleMessage(message, clientId_);
        });
        studioChannel_->on(ably::Channel::State::attached, [this, current](const ably::Channel::StateChange&) {
            if (current()) studio_.channelAttached();
        });
        // Attached last, so that the attached event and the first messages find their handlers in
        // place.
        studioChannel_->attach();
    }
    if (!devicePin_.empty()) {
        watchChannel_ = client_->channel(AblyConfiguration::watchChannelPrefix + devicePin_);
        // Nobody has entered on the new channel yet, so the next updateWatchPresence must enter
        // and not update.
        hasEnteredWatchPresence_ = false;
        watchChannel_->attach();
    }
}

// Enters on the first call and updates on later ones. The facts hold the path twice: encoded
// inside the WHEP URL and plain as streamPath.
void CameraAblyController::updateWatchPresence()
{
    if (!watchChannel_ || devicePin_.empty() || roomName_.empty()) return;
    WatchPresenceFacts facts;
    facts.devicePin = devicePin_;
    facts.roomName = roomName_;
    facts.studioName = studio_.parts().studioName;
    facts.childCameraName = studio_.parts().childCameraName;
    facts.whepURL = whepURL();
    facts.streamPath = liveStreamPath(redeemedStreamId_, roomName_).value_or(std::string());
    facts.deviceLabel = AblyConfiguration::hostSlug();
    if (handlers.getOrientation) facts.orientation = handlers.getOrientation();
    facts.tsMillis = nowMillis();
    const nlohmann::json data = watchPresenceData(facts);
    const std::string where = "code=" + devicePin_ + " room=" + loggableText(roomName_);
    if (!hasEnteredWatchPresence_) {
        // Set before the enter is confirmed, so a call that follows at once sends an update and
        // not a second enter.
        hasEnteredWatchPresence_ = true;
        watchChannel_->presence().enter(data);
        log::line("[Ably] watch presence enter " + where);
    } else {
        watchChannel_->presence().update(data);
        log::line("[Ably] watch presence update " + where);
    }
}

// Clearing the flag makes a repeated leave do nothing and lets a later update enter afresh.
void CameraAblyController::leaveWatchPresence()
{
    if (!watchChannel_ || !hasEnteredWatchPresence_) return;
    hasEnteredWatchPresence_ = false;
    watchChannel_->presence().leave();
    log::line("[Ably] watch presence leave code=" + devicePin_);
}

} // namespace velmora
