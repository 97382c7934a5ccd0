#include "Velmora/ui/viewer/WatchOpenVoice.h"

#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/ui/viewer/OpenVoiceKeyBinding.h"

namespace velmora {
namespace {

// The key's half goes through the calls' own key binding, so the viewer screen and the calls'
// views read the controller the same way; the life-cycle half goes straight to the controller.
class ControllerLine final : public WatchOpenVoice {
public:
    explicit ControllerLine(std::shared_ptr<OpenVoiceController> controller)
        : controller_(std::move(controller)), key_(controller_)
    {
        controller_->onChange = [this] {
            if (onChange) onChange();
        };
    }
    ~ControllerLine() override
    {
        controller_->onChange = nullptr;
        controller_->detach();
    }

    const OpenVoiceState& state() const override { return key_.state(); }
    void setMuted(bool muted) override { key_.setMuted(muted); }
    void join(const std::string& name, SRTPlayer* player) override { key_.join(name, player); }
    void leave() override { key_.leave(); }
    void setCameraOn(bool on) override { key_.setCameraOn(on); }
    void applyMuted() override { key_.applyMuted(); }
    void attach(std::shared_ptr<MessagingChannel> channel, const std::string& clientID) override
    {
        controller_->attach(std::move(channel), clientID);
    }
    void detach() override { controller_->detach(); }
    void setConnected(bool connected) override { controller_->setConnected(connected); }
    void setShareCode(std::optional<std::string> code) override { controller_->setShareCode(std::move(code)); }

private:
    std::shared_ptr<OpenVoiceController> controller_;
    OpenVoiceKeyBinding key_;
};

} // namespace

std::shared_ptr<WatchOpenVoice> WatchOpenVoice::of(std::shared_ptr<OpenVoiceController> controller)
{
    return std::make_shared<ControllerLine>(std::move(controller));
}

} // namespace velmora
