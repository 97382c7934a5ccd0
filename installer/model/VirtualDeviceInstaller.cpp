/*
 * Drives the setup, repair and removal of the camera service, audio helper, audio plug-in and
 * ring, and keeps the status texts shown for them. Blocking work runs on a worker with its own
 * copies of what it needs; its result is applied on the main queue, followed by a change notice. A
 * user's request opens an operation with a number of steps, and further requests are turned away
 * until each step has reported its end. The audio step is a chain: the helper must be registered
 * before it can install the plug-in, and the ring is checked last.
 */
#include "installer/model/VirtualDeviceInstaller.h"

#include "audio-helper/AudioRingMapping.h"
#include "base/MainQueue.h"
#include "installer/model/UnitFiles.h"

#include <algorithm>
#include <optional>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using L = InstallerLocations;

constexpr const char* cameraPending = "⏳ Bridge video extension pending approval";

// Puts the camera service's unit in place and starts it. A newer unit already installed is
// kept unless a downgrade was asked for.
Result<void> activateCamera(const L& l, ServiceManager& services, bool allowsDowngrade)
{
    const auto shipped = l.shippedUnitFolder / L::cameraUnit;
    const auto installed = l.unitFolder / L::cameraUnit;
    std::error_code error;
    if (!fs::exists(shipped, error)) {
        return Error{"io.velmora.av.installer", 20, "the camera service's unit is missing from the app (" + shipped.string() + ")"};
    }
    const auto installedVersion = unitfiles::versionOf(installed);
    const auto shippedVersion = unitfiles::versionOf(shipped);
    // Refuses only when both versions are known: installed 0.10.0 against shipped 0.9.3 stops
    // here, while an equal version or a file without one is replaced.
    if (installedVersion && shippedVersion && unitfiles::compareVersions(*installedVersion, *shippedVersion) > 0 &&
        !allowsDowngrade) {
        return Error{"io.velmora.av.installer", 21,
                     "version " + *installedVersion + " of the camera service is installed, newer than this installer's " +
                         *shippedVersion + "; start Velmora AV with " +
                         VirtualDeviceInstaller::allowDowngradeArgument + " to replace it"};
    }
    // The order matters: systemd must read the new file before it can enable the unit from it.
    if (auto copied = unitfiles::install(shipped, installed); !copied) return copied;
    if (auto reloaded = services.reload(); !reloaded) return reloaded;
    return services.enableNow(L::cameraUnit);
}

// Stops the camera service and takes its unit away; no unit installed is done already.
Result<void> deactivateCamera(const L& l, ServiceManager& services)
{
    const auto installed = l.unitFolder / L::cameraUnit;
    std::error_code error;
    if (!fs::exists(installed, error)) return {};
    // The file goes last, so a failed stop leaves it in place and a second try gets past the check
    // above.
    if (auto disabled = services.disableNow(L::cameraUnit); !disabled) return disabled;
    if (auto removed = unitfiles::remove(installed); !removed) return removed;
    return services.reload();
}

// Both files are in place before the one reload. Enabling the socket is enough, because systemd
// starts the matching service when a client connects.
Result<void> registerHelper(const L& l, ServiceManager& services)
{
    for (const char* unit : {L::helperServiceUnit, L::helperSocketUnit}) {
        if (auto copied = unitfiles::install(l.shippedUnitFolder / unit, l.unitFolder / unit); !copied) return copied;
    }
    if (auto reloaded = services.reload(); !reloaded) return reloaded;
    return services.enableNow(L::helperSocketUnit);
}

// Errors are of no use here: whatever is left is what the package uninstaller removes.
void unregisterHelper(const L& l, ServiceManager& services)
{
    // The socket goes first; while it listens, a new connection could start the service again.
    services.disableNow(L::helperSocketUnit);
    services.disableNow(L::helperServiceUnit);
    for (const char* unit : {L::helperSocketUnit, L::helperServiceUnit}) unitfiles::remove(l.unitFolder / unit);
    services.reload();
}

// What the registration worker found and did, carried to the main queue. The later status and the
// failure mean something only when an attempt was made.
struct Registration {
    DaemonStatus before = DaemonStatus::unknown;
    bool attempted = false;
    std::optional<Error> failure;
    DaemonStatus after = DaemonStatus::unknown;
};

// The check mark at the start of a status text doubles as the sign of success, so rewording the
// ring's text can change when a repair runs.
bool startsWithCheck(const std::string& text) { return text.rfind("✓", 0) == 0; }

} // namespace

// The first checks wait until the shared pointer exists: background work takes a weak reference to
// the installer, which would still be empty inside the constructor.
std::shared_ptr<VirtualDeviceInstaller> VirtualDeviceInstaller::make(Environment environment)
{
    std::shared_ptr<VirtualDeviceInstaller> installer(new VirtualDeviceInstaller(std::move(environment)));
    installer->refreshStatus();
    installer->checkRingAndRepair();
    return installer;
}

VirtualDeviceInstaller::VirtualDeviceInstaller(Environment environment) : env_(std::move(environment))
{
    // A runner given by the caller is kept; otherwise each piece of work gets a detached thread.
    if (!env_.runInBackground) {
        env_.runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    }
}

// Runs the work off the main thread and hands its result to apply on the main queue. The work must
// not touch the installer, which may change or be gone meanwhile; it gets what it needs through
// its captures.
template <class Work, class Apply>
void VirtualDeviceInstaller::inBackground(Work work, Apply apply)
{
    std::weak_ptr<VirtualDeviceInstaller> weak = weak_from_this();
    env_.runInBackground([weak, work = std::move(work), apply = std::move(apply)]() mutable {
        auto result = work();
        MainQueue::post([weak, apply = std::move(apply), result = std::move(result)]() mutable {
            // If the installer is gone by now, the result is dropped. While it is locked here, it
            // cannot be destroyed during apply.
            if (auto self = weak.lock()) {
                apply(*self, std::move(result));
                self->notify();
            }
        });
    });
}

void VirtualDeviceInstaller::notify()
{
    if (changed_) changed_();
}

// Opens an operation: gives it a new number, sets how many steps must end before the next request
// is taken, and withdraws an earlier restart offer. Callers check isRequestInFlight_ first, since
// this overwrites the count.
void VirtualDeviceInstaller::begin(const char* status, int steps)
{
    pipeWireRestartOffered_ = false;
    ++operation_;
    pendingSteps_ = steps;
    isRequestInFlight_ = true;
    statusText_ = status;
    notify();
}

// Counts one step of the running operation as done; the last one lets requests in again. Each path
// through a step must call this exactly once, or the buttons stay blocked or open too early.
void VirtualDeviceInstaller::stepEnded(Operation operation)
{
    // Operation 0 marks work outside any request, and an older number belongs to an earlier one;
    // neither may use up a step of the current operation.
    if (operation == 0 || operation != operation_ || pendingSteps_ == 0) return;
    if (--pendingSteps_ == 0) isRequestInFlight_ = false;
}

void VirtualDeviceInstaller::install()
{
    if (isRequestInFlight_) return;
    begin("Setting up A/V outputs...", 2);
    // The camera and audio steps run independently and may end in either order, so the general
    // status text shows whichever wrote last.
    activateExtension(operation_);
    registerAudioHelper(operation_);
    notify();
}

void VirtualDeviceInstaller::reregister()
{
    if (isRequestInFlight_) return;
    begin("Re-registering Velmora drivers...", 2);
    activateExtension(operation_);
    registerAudioHelper(operation_);
    // The ring check is not one of the two steps; a repair it starts may still run when the
    // operation is over.
    checkRingAndRepair();
    notify();
}

void VirtualDeviceInstaller::uninstall()
{
    if (isRequestInFlight_) return;
    begin("Removing Velmora drivers...", 2);
    // Two steps, as for installing: one for the camera, one for the plug-in and helper together.
    deactivateExtension(operation_);
    uninstallAudioComponents(operation_);
    notify();
}

void VirtualDeviceInstaller::restartPipeWire()
{
    // Works only after a helper reply has asked for the restart. Opening the operation clears that
    // offer, so another restart needs a new one.
    if (isRequestInFlight_ || !pipeWireRestartOffered_) return;
    begin("Restarting PipeWire...", 1);
    const Operation operation = operation_;
    auto services = env_.services;
    inBackground([services] { return services->restart(pipeWireUnits()); },
                 [operation](VirtualDeviceInstaller& self, Result<void> result) {
                     self.statusText_ = result ? "PipeWire restarted: Velmora Audio follows what is installed now."
                                               : "PipeWire restart failed: " + result.error().message;
                     self.stepEnded(operation);
                 });
    notify();
}

namespace {
// Whether the helper's words say only a restart of PipeWire finishes the step.
bool asksForRestart(const std::string& message) { return message.find("Restart PipeWire") != std::string::npos; }
} // namespace

void VirtualDeviceInstaller::handleLaunchArguments()
{
    const auto& args = env_.arguments;
    auto has = [&](const char* name) { return std::find(args.begin(), args.end(), name) != args.end(); };
    // The post-install argument wins when both are given.
    if (has(postInstallArgument)) {
        statusText_ = "Requesting Velmora Camera activation...";
        // With operation 0 this activation holds no step, so it does not block a request made
        // meanwhile.
        activateExtension(0);
        if (env_.bringToFront) env_.bringToFront();
        notify();
    } else if (has(uninstallArgument)) {
        uninstall();
    }
}

bool VirtualDeviceInstaller::isInstalledUnderPrefix() const
{
    std::error_code error;
    // Resolves links and dots on both sides, so that the comparison of plain text below is
    // meaningful.
    const auto app = fs::weakly_canonical(env_.locations.appPath, error).string();
    if (error) return false;
    const auto prefix = fs::weakly_canonical(env_.locations.installPrefix, error).string();
    if (error || prefix.empty()) return false;
    // The closing slash stops a match on half a folder name: with prefix /opt/velmora, the program
    // /opt/velmora-old/bin/velmora-av is not inside.
    const auto folder = prefix.back() == '/' ? prefix : prefix + "/";
    return app.rfind(folder, 0) == 0;
}

// Fills the rows from what can be seen right away; the helper's row first shows that it is being
// checked and is filled in by a worker.
void VirtualDeviceInstaller::refreshStatus()
{
    cameraStatusText_ = "Bridge video needs no approval on Linux";
    std::error_code error;
    audioPluginStatusText_ =
        fs::exists(env_.locations.installedPluginPath, error) ? "✓ Audio plugin installed" : "Audio plugin missing";
    // systemctl answers on a worker (within its deadline, up to 30 s): the window shows at
    // once and the row follows. An operation started meanwhile writes the row itself.
    audioHelperStatusText_ = checkingHelperText;
    const Operation asked = operation_;
    auto services = env_.services;
    inBackground([services] { return services->status(L::helperSocketUnit); },
                 [asked](VirtualDeviceInstaller& self, DaemonStatus status) {
                     // The number has moved on if a request began after the question was asked;
                     // its own text must not be overwritten by this older answer.
                     if (self.operation_ != asked) return;
                     switch (status) {
                     case DaemonStatus::notRegistered:
                     case DaemonStatus::notFound: self.audioHelperStatusText_ = "Audio helper missing"; break;
                     case DaemonStatus::enabled: self.audioHelperStatusText_ = "✓ Audio helper registered"; break;
                     case DaemonStatus::requiresApproval:
                         self.audioHelperStatusText_ = "⏳ Audio helper pending approval";
                         break;
                     default: self.audioHelperStatusText_ = "Audio helper status unknown"; break;
                     }
                 });
    updateRingStatus();
}

// Sets the ring's text in two passes: first whether something is at each path, then whether each
// can be opened as a ring with the right mode. checkRingAndRepair reads the text to decide on a
// repair.
void VirtualDeviceInstaller::updateRingStatus()
{
    const auto& paths = env_.locations.ringPaths;
    std::size_t existing = 0;
    for (const auto& path : paths) {
        struct stat info{};
        // lstat does not follow links, so a dangling link counts as present. So does a path that
        // fails for a reason other than absence, which then goes on to the stricter check below.
        if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) ++existing;
    }
    if (existing < paths.size()) {
        ringStatusText_ = "Audio rings " + std::to_string(existing) + "/" + std::to_string(paths.size()) + " ready";
        return;
    }
    bool ownerOnly = true;
    for (const auto& path : paths) {
        // The ring is the user's own: the sealed ring a writer published at the path (anything
        // else there, a plain file of older versions included, is replaced by the helper's
        // repair), readable and writable by its owner only.
        const int fd = AudioRingMapping::openDescriptor(path, O_RDONLY);
        struct stat info{};
        // The mode must be exactly 0600: 0644 fails for being open to others, and 0400 fails
        // because the owner cannot write.
        if (fd < 0 || ::fstat(fd, &info) != 0 || (info.st_mode & 0777) != 0600) ownerOnly = false;
        if (fd >= 0) ::close(fd);
    }
    ringStatusText_ = ownerOnly ? "✓ Audio ring writable" : "Audio ring needs repair";
}

void VirtualDeviceInstaller::checkRingAndRepair()
{
    updateRingStatus();
    // The text reads "Audio rings 0/1 ready" when the one ring is absent; there is nothing to
    // repair then.
    if (ringStatusText_.rfind("Audio rings 0/", 0) == 0) return; // no ring yet: whoever opens it first makes it
    if (startsWithCheck(ringStatusText_)) return;
    repairRing();
}

// Starts the camera step. The operation number travels with the callback, so that the end is
// counted for the request that began it.
void VirtualDeviceInstaller::activateExtension(Operation operation)
{
    cameraStatusText_ = cameraPending;
    auto services = env_.services;
    inBackground([l = env_.locations, services, downgrade = env_.allowsDowngrade] { return activateCamera(l, *services, downgrade); },
                 [operation](VirtualDeviceInstaller& self, Result<void> result) {
                     if (result) {
                         self.cameraStatusText_ = "✓ Bridge video extension ready";
                         self.statusText_ = "Velmora Camera video is ready: completed.";
                     } else {
                         self.cameraStatusText_ = "Bridge video extension failed";
                         self.statusText_ = "Velmora Camera video activation failed: " + result.error().message;
                     }
                     // Success and failure both end the step; a failed camera must not keep the
                     // installer busy.
                     self.stepEnded(operation);
                 });
}

// The reverse of activateExtension, with the same single step end. A missing unit file is reported
// as removed.
void VirtualDeviceInstaller::deactivateExtension(Operation operation)
{
    auto services = env_.services;
    inBackground([l = env_.locations, services] { return deactivateCamera(l, *services); },
                 [operation](VirtualDeviceInstaller& self, Result<void> result) {
                     if (result) {
                         self.cameraStatusText_ = "Bridge video extension removed";
                         self.statusText_ = "Velmora Camera video removed.";
                     } else {
                         self.cameraStatusText_ = "Bridge video extension failed";
                         self.statusText_ = "Velmora Camera video removal failed: " + result.error().message;
                     }
                     self.stepEnded(operation);
                 });
}

// The audio step's first half. The worker registers the helper only if it is absent and reads the
// status again; the callback then goes on to the plug-in or ends the step with a reason.
void VirtualDeviceInstaller::registerAudioHelper(Operation operation)
{
    // This path ends the step before returning, so the operation must already be open when this
    // method is called.
    if (!isInstalledUnderPrefix()) {
        audioHelperStatusText_ = "Audio helper blocked";
        audioPluginStatusText_ = "Audio plugin pending";
        statusText_ = "Move Velmora AV to " + env_.locations.installPrefix.string() + " before installing audio.";
        stepEnded(operation);
        return;
    }
    auto services = env_.services;
    inBackground(
        [l = env_.locations, services] {
            Registration r;
            r.before = services->status(L::helperSocketUnit);
            // An unknown status, such as a masked unit or a silent systemctl, leads to no attempt:
            // nothing is copied over a unit in a state not understood.
            if (r.before == DaemonStatus::notRegistered || r.before == DaemonStatus::notFound) {
                r.attempted = true;
                if (auto registered = registerHelper(l, *services); !registered) r.failure = registered.error();
                // Asked again even after a failure, because the unit may be enabled all the same.
                r.after = services->status(L::helperSocketUnit);
            }
            return r;
        },
        [operation](VirtualDeviceInstaller& self, Registration r) {
            auto waitForApproval = [&] {
                self.audioHelperStatusText_ = "⏳ Audio helper pending approval";
                self.statusText_ = "Turn on the Velmora audio helper (systemctl --user enable --now velmora-av-audio-helper.socket), then click Install again.";
                self.stepEnded(operation);
            };
            if (r.before == DaemonStatus::enabled) {
                self.audioHelperStatusText_ = "✓ Audio helper ready";
                // The step is not ended here: installAudioPlugin takes it over and ends it on each
                // of its own paths.
                self.installAudioPlugin(operation);
            } else if (r.before == DaemonStatus::requiresApproval) {
                waitForApproval();
            } else if (r.attempted && !r.failure) {
                // Success reported by systemctl is not enough; the socket must also read as
                // enabled, otherwise the user is told how to turn it on.
                if (r.after == DaemonStatus::enabled) {
                    self.audioHelperStatusText_ = "✓ Audio helper ready";
                    self.installAudioPlugin(operation);
                } else {
                    waitForApproval();
                }
            } else if (r.attempted) {
                // A failed attempt that still left the socket enabled does not stop the setup; the
                // recorded error is then not shown.
                if (r.after == DaemonStatus::enabled) {
                    self.audioHelperStatusText_ = "✓ Audio helper registered";
                    self.installAudioPlugin(operation);
                } else {
                    self.audioHelperStatusText_ = "Audio helper failed";
                    self.statusText_ = "Audio helper registration failed: " + r.failure->message;
                    self.stepEnded(operation);
                }
            } else {
                self.audioHelperStatusText_ = "Audio helper status unknown";
                self.statusText_ = "Audio helper status is unknown.";
                self.stepEnded(operation);
            }
        });
}

// The audio step's second half: asks the helper to install the module from the app's folder. It
// expects the helper to be enabled, and it ends the step that registerAudioHelper left open.
void VirtualDeviceInstaller::installAudioPlugin(Operation operation)
{
    std::error_code error;
    if (!fs::is_directory(env_.locations.shippedPluginFolder, error)) {
        audioPluginStatusText_ = "Audio plugin missing";
        statusText_ = "Audio plugin bundle is missing from the app.";
        stepEnded(operation);
        return;
    }
    // Whether the module is there is the helper's to say (its failure reply tells).
    const auto source = (env_.locations.shippedPluginFolder / L::pluginModule).string();
    audioPluginStatusText_ = "⏳ Audio plugin installing";
    auto helper = env_.helper;
    inBackground([helper, source] { return helper->installAudioPlugin(source); },
                 [operation](VirtualDeviceInstaller& self, HelperAnswer answer) {
                     switch (answer.kind) {
                     case HelperAnswer::Kind::answered:
                         self.audioPluginStatusText_ = answer.outcome.success ? "✓ Audio plugin ready" : "Audio plugin failed";
                         self.statusText_ = answer.outcome.success
                                                ? "Setting up audio devices... other audio apps may briefly pause."
                                                : answer.outcome.message;
                         // A failure may mean that just a restart is lacking. The offer hangs on
                         // the words "Restart PipeWire" in the helper's message, so that wording
                         // must match on both sides.
                         if (!answer.outcome.success && asksForRestart(answer.outcome.message))
                             self.pipeWireRestartOffered_ = true;
                         self.stepEnded(operation);
                         // Runs after the step has ended, as the repair holds no step; a repair it
                         // starts may later replace the status text set above.
                         self.checkRingAndRepair();
                         break;
                     case HelperAnswer::Kind::unreachable:
                         self.audioPluginStatusText_ = "Audio plugin failed";
                         self.statusText_ = "Audio helper unavailable.";
                         self.stepEnded(operation);
                         break;
                     case HelperAnswer::Kind::failed:
                         self.audioPluginStatusText_ = "Audio plugin failed";
                         self.statusText_ = "Audio helper unavailable: " + answer.error;
                         self.stepEnded(operation);
                         break;
                     }
                 });
}

// Asks the helper to put the ring right, outside the step count. Each outcome that leaves the ring
// unrepaired gives the user the command to run by hand.
void VirtualDeviceInstaller::repairRing()
{
    struct Repair {
        bool helperEnabled = false;
        HelperAnswer answer;
    };
    auto services = env_.services;
    auto helper = env_.helper;
    inBackground(
        [services, helper] {
            Repair r;
            // The helper is called only when its socket is enabled; otherwise the answer keeps its
            // default and is not looked at.
            r.helperEnabled = services->status(L::helperSocketUnit) == DaemonStatus::enabled;
            if (r.helperEnabled) r.answer = helper->repairAudioRingPermissions();
            return r;
        },
        [](VirtualDeviceInstaller& self, Repair r) {
            const auto command = self.env_.locations.recoveryCommand();
            // Must come before the switch: the default answer reads as unreachable and would give
            // the wrong explanation.
            if (!r.helperEnabled) {
                self.ringStatusText_ = "Audio ring needs repair";
                self.statusText_ = "Velmora Audio ring permissions are wrong. Run: " + command;
                return;
            }
            switch (r.answer.kind) {
            case HelperAnswer::Kind::answered:
                // The row is read anew from the ring itself, not taken from the helper's word.
                self.updateRingStatus();
                self.statusText_ =
                    r.answer.outcome.success ? r.answer.outcome.message : r.answer.outcome.message + " Run: " + command;
                break;
            case HelperAnswer::Kind::unreachable:
                self.ringStatusText_ = "Audio ring repair failed";
                self.statusText_ = "Audio helper unavailable. Run: " + command;
                break;
            case HelperAnswer::Kind::failed:
                self.ringStatusText_ = "Audio ring repair failed";
                self.statusText_ = "Audio ring repair failed: " + r.answer.error + ". Run: " + command;
                break;
            }
        });
}

// Removes the plug-in through the helper first and the helper's own units after it, all in one
// worker, because the helper has to be running to do the removal.
void VirtualDeviceInstaller::uninstallAudioComponents(Operation operation)
{
    auto services = env_.services;
    auto helper = env_.helper;
    inBackground(
        [l = env_.locations, services, helper] {
            auto answer = helper->uninstallAudioPlugin();
            // The daemon stays registered unless the plug-in is gone (or no helper is there to
            // remove it), so a failed removal can be tried again.
            const bool removed = answer.kind == HelperAnswer::Kind::answered && answer.outcome.success;
            // A broken or late reply leaves the helper registered, since it is not known whether
            // the plug-in is gone.
            if (removed || answer.kind == HelperAnswer::Kind::unreachable) unregisterHelper(l, *services);
            return answer;
        },
        [operation](VirtualDeviceInstaller& self, HelperAnswer answer) {
            switch (answer.kind) {
            case HelperAnswer::Kind::answered:
                if (answer.outcome.success) {
                    self.audioPluginStatusText_ = "Audio plugin missing";
                    self.audioHelperStatusText_ = "Audio helper missing";
                    // What the helper did, and what the running session still holds.
                    self.statusText_ = answer.outcome.message + " Remove the Velmora AV package to finish uninstall.";
                    // Here the offer goes with a success: the module is removed, but the message
                    // may still ask for a restart of PipeWire.
                    if (asksForRestart(answer.outcome.message)) self.pipeWireRestartOffered_ = true;
                } else {
                    self.audioPluginStatusText_ = "Audio plugin failed";
                    self.statusText_ = answer.outcome.message;
                }
                break;
            case HelperAnswer::Kind::unreachable:
                self.audioPluginStatusText_ = "Audio plugin status unknown";
                // Unreachable means the worker has already tried to unregister the helper, so its
                // row reads missing although the plug-in's state is unknown.
                self.audioHelperStatusText_ = "Audio helper missing";
                self.statusText_ = "Audio helper was not reachable. Run the package uninstaller for a full cleanup.";
                break;
            case HelperAnswer::Kind::failed:
                self.audioPluginStatusText_ = "Audio plugin status unknown";
                self.statusText_ = "Audio helper unavailable: " + answer.error;
                break;
            }
            // One call after the switch covers all three answers.
            self.stepEnded(operation);
        });
}

} // namespace velmora
