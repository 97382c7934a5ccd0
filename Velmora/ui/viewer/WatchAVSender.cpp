#include "Velmora/ui/viewer/WatchAVSender.h"

#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraCameraDestination.h"

namespace velmora {
namespace {

class AVSendPort final : public WatchAVSender {
public:
    AVSendPort(VelmoraAVSend& sender, std::function<void(const std::string&)> openURL)
        : sender_(sender), openURL_(std::move(openURL))
    {
    }
    bool active() const override { return sender_.active(); }
    std::optional<std::string> problem() const override { return sender_.problem(); }
    bool hdr() const override { return sender_.hdr(); }
    void start() override { sender_.start(); }
    void stop() override { sender_.stop(); }
    void setHDR(bool hdr) override { sender_.setHDR(hdr); }
    bool devicesPresent() const override
    {
        // Camera first: a missing camera skips the microphone look-up.
        if (!virtualCameraDeviceID(VelmoraCameraDestination::compatibility).ok()) return false;
        return audioDeviceID(VelmoraCameraDestination::compatibility).has_value();
    }
    void openInstaller() override
    {
        if (openURL_) openURL_(VelmoraAVSend::driverAppPath().string());
    }
    void sendVideo(const SampleBufferRef& sample) override { sender_.sendVideo(sample); }
    void sendAudioPacket(std::span<const std::uint8_t> packet, MediaTime presentationTime) override
    {
        sender_.sendAudioPacket(packet, presentationTime);
    }
    void setOnChange(std::function<void()> callback) override { sender_.onChange = std::move(callback); }

private:
    VelmoraAVSend& sender_;
    std::function<void(const std::string&)> openURL_;
};

} // namespace

std::shared_ptr<WatchAVSender> WatchAVSender::of(VelmoraAVSend& sender, std::function<void(const std::string&)> openURL)
{
    return std::make_shared<AVSendPort>(sender, std::move(openURL));
}

} // namespace velmora
