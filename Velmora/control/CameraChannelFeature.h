// A back channel of the camera's own (talkback, open voice) as one of the channel's two-way
// audio features: the feature's controller in the source role, attached to the camera channel
// through a MessagingChannel over it. CameraAblyController owns one of each and attaches,
// connects and switches them together.
//
// Threads: main thread only.
#pragma once

#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/control/CameraChannelAudio.h"

#include <memory>

namespace velmora {

template <class Feature>
class CameraChannelFeature final : public CameraChannelAudio {
public:
    explicit CameraChannelFeature(std::shared_ptr<Feature> feature) : feature_(std::move(feature)) {}

    void attach(std::shared_ptr<ably::Channel> channel, const std::string& clientId) override
    {
        // The wrapper holds the channel weakly: once the session drops it, the feature goes quiet.
        feature_->attach(std::make_shared<AblyMessagingChannel>(channel), clientId);
    }
    void detach() override { feature_->detach(); }
    void setConnected(bool connected) override { feature_->setConnected(connected); }
    void setEnabled(bool enabled) override { feature_->setEnabled(enabled); }

    const std::shared_ptr<Feature>& controller() const { return feature_; }

private:
    std::shared_ptr<Feature> feature_;
};

} // namespace velmora
