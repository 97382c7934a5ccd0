// The installer's one model object: puts the virtual devices in place and takes them away.
// It installs and enables the camera service's systemd user unit (the camera "extension"),
// registers the audio helper (its socket unit), has the helper install the audio plug-in,
// checks that the audio ring is owner-only and has the helper repair it, and removes all
// of it again. Every step reports through five texts (a status line and four rows) and a
// busy flag, which the window shows; the texts are the window's words, word for word.
//
// Threads: the object and its texts belong to the main thread. Blocking work (systemctl,
// unit files, helper calls) runs through `Environment::runInBackground`; its results come
// back through MainQueue::post and are dropped when the installer is gone. Several steps run
// side by side, so the status line shows whichever outcome came last.
#pragma once

#include "installer/model/AudioHelperPort.h"
#include "installer/model/InstallerLocations.h"
#include "installer/model/ServiceManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class VirtualDeviceInstaller : public std::enable_shared_from_this<VirtualDeviceInstaller> {
public:
    using Background = std::function<void(std::function<void()>)>;

    struct Environment {
        InstallerLocations locations;
        std::shared_ptr<ServiceManager> services;
        std::shared_ptr<AudioHelperPort> helper;
        /// Runs blocking work off the main thread; by default a thread of its own per step.
        Background runInBackground;
        /// The program's command-line arguments.
        std::vector<std::string> arguments;
        /// Brings the window ahead of other apps' windows.
        std::function<void()> bringToFront;
        /// Lets an older camera service replace a newer one ("--velmora-allow-downgrade").
        bool allowsDowngrade = false;
    };

    static constexpr const char* postInstallArgument = "--velmora-postinstall";
    /// The helper's row until systemctl has answered (it is asked off the main thread).
    static constexpr const char* checkingHelperText = "⏳ Checking audio helper";
    static constexpr const char* uninstallArgument = "--velmora-uninstall";
    static constexpr const char* allowDowngradeArgument = "--velmora-allow-downgrade";

    /// Reads the state back from the system and, when the ring is not owner-only, may
    /// already ask the helper to repair it.
    static std::shared_ptr<VirtualDeviceInstaller> make(Environment environment);

    const std::string& statusText() const { return statusText_; }
    const std::string& cameraStatusText() const { return cameraStatusText_; }
    const std::string& audioPluginStatusText() const { return audioPluginStatusText_; }
    const std::string& audioHelperStatusText() const { return audioHelperStatusText_; }
    const std::string& ringStatusText() const { return ringStatusText_; }
    /// A step the user started still runs.
    bool isRequestInFlight() const { return isRequestInFlight_; }
    /// The helper said only a restart of PipeWire loads or unloads the microphone: the window
    /// offers one (restartPipeWire()).
    bool pipeWireRestartOffered() const { return pipeWireRestartOffered_; }

    /// Called on the main thread after the texts or the flag changed.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

    /// The three buttons; each does nothing while a step runs.
    void install();
    void reregister();
    void uninstall();
    /// Restarts PipeWire, its PulseAudio server and WirePlumber, where offered; the camera
    /// service reconnects by itself.
    void restartPipeWire();
    /// The units restartPipeWire() restarts.
    static std::vector<std::string> pipeWireUnits() { return {"pipewire.service", "pipewire-pulse.service", "wireplumber.service"}; }
    /// Acts on "--velmora-postinstall" (activation only, brought to the front) or, without
    /// it, "--velmora-uninstall". Called each time the window content is shown.
    void handleLaunchArguments();

    /// Whether the program lives under the configured prefix (links resolved).
    bool isInstalledUnderPrefix() const;

private:
    explicit VirtualDeviceInstaller(Environment environment);

    // A user operation is a number; its steps report their end with it, and the busy flag
    // clears when the last of them ends. Work not started by a button carries 0.
    using Operation = std::uint64_t;
    void begin(const char* status, int steps);
    void stepEnded(Operation operation);
    void notify();
    template <class Work, class Apply>
    void inBackground(Work work, Apply apply);

    void refreshStatus();
    void updateRingStatus();
    void checkRingAndRepair();
    void activateExtension(Operation operation);
    void deactivateExtension(Operation operation);
    void registerAudioHelper(Operation operation);
    void installAudioPlugin(Operation operation);
    void repairRing();
    void uninstallAudioComponents(Operation operation);

    Environment env_;
    std::string statusText_ = "Ready to install A/V outputs.";
    std::string cameraStatusText_;
    std::string audioPluginStatusText_;
    std::string audioHelperStatusText_;
    std::string ringStatusText_;
    bool isRequestInFlight_ = false;
    bool pipeWireRestartOffered_ = false;
    Operation operation_ = 0;
    int pendingSteps_ = 0;
    std::function<void()> changed_;
};

} // namespace velmora
