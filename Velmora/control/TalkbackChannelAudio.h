// The camera's talkback as one of the channel's two-way audio features: a TalkbackController
// in the source role, attached to the camera channel through a MessagingChannel over it.
// The controller owns one and attaches, connects and switches it like open voice.
//
// Threads: main thread only.
#pragma once

#include "Velmora/control/CameraChannelAudio.h"

#include <memory>

namespace velmora {

class TalkbackController;

class TalkbackChannelAudio final : public CameraChannelAudio {
public:
    explicit TalkbackChannelAudio(std::shared_ptr<TalkbackController> talkback);

    void attach(std::shared_ptr<ably::Channel> channel, const std::string& clientId) override;
    void detach() override;
    void setConnected(bool connected) override;
    void setEnabled(bool enabled) override;

    const std::shared_ptr<TalkbackController>& controller() const { return talkback_; }

private:
    std::shared_ptr<TalkbackController> talkback_;
};

} // namespace velmora
