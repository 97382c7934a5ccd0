// Binds the viewer's open-voice key (the Midnight key's OpenVoiceControl) to the viewer's
// OpenVoiceController: the key reads the controller's published state and its presses join,
// leave, mute and switch the return camera. Main thread.
#pragma once

#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/ui/midnight/OpenVoiceControl.h"

#include <memory>

namespace velmora {

class OpenVoiceKeyBinding final : public OpenVoiceControl {
public:
    explicit OpenVoiceKeyBinding(std::shared_ptr<OpenVoiceController> voice) : voice_(std::move(voice)) {}

    const OpenVoiceState& state() const override;
    void setMuted(bool muted) override { voice_->setMuted(muted); }
    /// `player` plays the camera's stream (its audio feeds echo cancellation); may be null.
    void join(const std::string& name, SRTPlayer* player) override;
    void leave() override { voice_->leave(); }
    void setCameraOn(bool on) override { voice_->setCameraOn(on); }
    /// Muting is applied by setMuted() already.
    void applyMuted() override {}

private:
    std::shared_ptr<OpenVoiceController> voice_;
    mutable OpenVoiceState state_;
};

} // namespace velmora
