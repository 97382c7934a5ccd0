#include "Velmora/ui/viewer/WatchAVSender.h"

#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "Velmora/avfeed/InstallerEntry.h"
#include "Velmora/avfeed/VirtualDeviceInstall.h"
#include "base/Log.h"

namespace velmora {
namespace {

class AVSendPort final : public WatchAVSender {
public:
    AVSendPort(VelmoraAVSend& sender, std::function<void(const std::vector<std::string>&)> run)
        : sender_(sender), run_(std::move(run))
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
        // Through its desktop entry, as the desktop starts it: the entry knows where it lies.
        auto command = installerCommand();
        if (!command) {
            // Say what is on disk, so a user reading the log knows what to install.
            auto pieces = audioDriverPieces();
            pieces.insert(pieces.begin(), cameraExtensionPiece());
            const auto missing = missingPiecesText(missingPieces(pieces));
            log::line(std::string("[VelmoraAV] no installer to open: ") + installerDesktopEntry + " is not installed" +
                      (missing.empty() ? std::string() : ". " + missing));
            return;
        }
        if (run_) run_(*command);
    }
    void sendVideo(const SampleBufferRef& sample) override { sender_.sendVideo(sample); }
    void sendPicture(const SampleBufferRef& picture) override { sender_.sendPicture(picture); }
    void sendDecodeFailure(int status) override { sender_.sendDecodeFailure(status); }
    void sendDecodedAudio(const std::vector<std::int16_t>& samples, int channels, MediaTime presentationTime,
                          Clock::TimePoint arrival) override
    {
        sender_.sendDecodedAudio(samples, channels, presentationTime, arrival);
    }
    void setOnChange(std::function<void()> callback) override { sender_.onChange = std::move(callback); }

private:
    VelmoraAVSend& sender_;
    std::function<void(const std::vector<std::string>&)> run_;
};

} // namespace

std::shared_ptr<WatchAVSender> WatchAVSender::of(VelmoraAVSend& sender, std::function<void(const std::vector<std::string>&)> run)
{
    return std::make_shared<AVSendPort>(sender, std::move(run));
}

} // namespace velmora
