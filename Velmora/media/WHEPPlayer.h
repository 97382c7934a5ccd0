// A WebRTC-HTTP egress player kept as a placeholder: the system plays over SRT only.
#pragma once

#include "Velmora/media/GuardedCallback.h"
#include "Velmora/media/TransportPlayer.h"

#include <string>

namespace velmora {

class WHEPPlayer final : public TransportPlayer {
public:
    explicit WHEPPlayer(std::string whepURL) : whepURL(std::move(whepURL)) {}

    SampleBufferHandler onSampleBuffer() const override { return onSampleBuffer_.load(); }
    void setOnSampleBuffer(SampleBufferHandler handler) override { onSampleBuffer_ = std::move(handler); }
    ConnectedHandler onConnectedChange() const override { return onConnectedChange_.load(); }
    void setOnConnectedChange(ConnectedHandler handler) override { onConnectedChange_ = std::move(handler); }

    /// Only logs that WHEP playback does not exist.
    void start() override;
    /// Nothing to stop: start() opens nothing.
    void stop() override {}

    const std::string whepURL;

private:
    GuardedCallback<void(const SampleBufferRef&)> onSampleBuffer_;
    GuardedCallback<void(bool)> onConnectedChange_;
};

} // namespace velmora
