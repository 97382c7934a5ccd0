#include "Velmora/ui/viewer/WatchAVSender.h"

#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "Velmora/avfeed/InstallerEntry.h"
#include "Velmora/avfeed/VirtualDeviceInstall.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/ProcessEnd.h"
#include "base/MainQueue.h"

#include <chrono>
#include <utility>

namespace velmora {
namespace {

// Where the device look-ups run: they read the media server's graph, and resolve the ring's
// folder on disk, neither of which the GUI thread waits for. Never destroyed: a look-up may
// outlive the port that asked for it (it holds the port only weakly).
DispatchQueue& lookUpQueue()
{
    static auto* queue = [] {
        auto* made = new DispatchQueue("io.velmora.watch.devices");
        processEnd::add(*made); // its worker ends with the process's
        return made;
    }();
    return *queue;
}

// Camera first: a missing camera skips the microphone look-up. The microphone's ring file
// folder is made here too, so the sender's start finds it.
bool lookUpDevices()
{
    (void)audioRingFilePath(VelmoraCameraDestination::compatibility);
    if (!virtualCameraDeviceID(VelmoraCameraDestination::compatibility).ok()) return false;
    return audioDeviceID(VelmoraCameraDestination::compatibility).has_value();
}

class AVSendPort final : public WatchAVSender, public std::enable_shared_from_this<AVSendPort> {
public:
    AVSendPort(VelmoraAVSend& sender, std::function<void(const std::vector<std::string>&)> run)
        : sender_(sender), run_(std::move(run))
    {
    }
    /// Starts the first look-up (the port is made with the viewer's collaborators, before its keys).
    void lookUpSoon() const
    {
        if (std::exchange(lookingUp_, true)) return; // one look-up at a time; the one under way answers
        std::weak_ptr<AVSendPort> weak = std::const_pointer_cast<AVSendPort>(shared_from_this());
        lookUpQueue().async([weak] {
            if (weak.expired()) return;
            const bool present = lookUpDevices();
            MainQueue::post([weak, present] {
                auto self = weak.lock();
                if (self) self->answer(present);
            });
        });
    }
    void checkDevices(std::function<void(bool)> done) override
    {
        lookUpQueue().async([weak = weak_from_this(), done = std::move(done)]() mutable {
            const bool present = lookUpDevices();
            MainQueue::post([weak, present, done = std::move(done)] {
                auto self = weak.lock();
                if (!self) return; // the screen that asked is gone with its port
                self->remember(present);
                done(present);
            });
        });
    }
    bool active() const override { return sender_.active(); }
    std::optional<std::string> problem() const override { return sender_.problem(); }
    bool hdr() const override { return sender_.hdr(); }
    // The key starts only on the answer of its own look-up (checkDevices): the sender takes
    // that answer rather than asking the sound server again on the GUI thread.
    void start() override { sender_.start(present_); }
    void stop() override { sender_.stop(); }
    void setHDR(bool hdr) override { sender_.setHDR(hdr); }
    bool devicesPresent() const override
    {
        // The last answer, and a fresh look-up behind it once that answer is a second old: the
        // keys ask on every redraw (each chat keystroke), so a device installed or removed
        // meanwhile shows at the next redraw after that, and typing wakes no worker.
        if (std::chrono::steady_clock::now() - answeredAt_ >= std::chrono::seconds(1)) lookUpSoon();
        return present_;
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
    void setOnChange(std::function<void()> callback) override
    {
        onChange_ = callback;
        sender_.onChange = std::move(callback);
    }

private:
    // Main thread: a look-up's answer, and an answer however it came.
    void answer(bool present)
    {
        lookingUp_ = false;
        remember(present);
    }
    void remember(bool present)
    {
        answeredAt_ = std::chrono::steady_clock::now();
        if (present == present_) return;
        present_ = present;
        if (onChange_) onChange_();
    }

    VelmoraAVSend& sender_;
    std::function<void(const std::vector<std::string>&)> run_;
    // Main thread.
    bool present_ = false; // until the first look-up has answered
    std::chrono::steady_clock::time_point answeredAt_{};
    std::function<void()> onChange_;
    mutable bool lookingUp_ = false; // a look-up under way (main thread, as lookUpSoon() is)
};

} // namespace

std::shared_ptr<WatchAVSender> WatchAVSender::of(VelmoraAVSend& sender, std::function<void(const std::vector<std::string>&)> run)
{
    auto port = std::make_shared<AVSendPort>(sender, std::move(run));
    port->lookUpSoon();
    return port;
}

} // namespace velmora
