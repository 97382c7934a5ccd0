#include "Velmora/control/TalkbackChannelAudio.h"

#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/calls/TalkbackController.h"

namespace velmora {

TalkbackChannelAudio::TalkbackChannelAudio(std::shared_ptr<TalkbackController> talkback)
    : talkback_(std::move(talkback))
{
}

void TalkbackChannelAudio::attach(std::shared_ptr<ably::Channel> channel, const std::string& clientId)
{
    // The wrapper holds the channel weakly: once the session drops it, talkback goes quiet.
    talkback_->attach(std::make_shared<AblyMessagingChannel>(channel), clientId);
}

void TalkbackChannelAudio::detach() { talkback_->detach(); }

void TalkbackChannelAudio::setConnected(bool connected) { talkback_->setConnected(connected); }

void TalkbackChannelAudio::setEnabled(bool enabled) { talkback_->setEnabled(enabled); }

} // namespace velmora
