// The desktop's own portal (xdg-desktop-portal) on a private session bus, with its access
// prompt answered by velmora-portal-access and, when asked for, its screen-sharing chooser
// by velmora-portal-screencast. Needs a PrivatePipeWire (its bus, and the PipeWire the camera
// and screencast portals use) that outlives it.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class PrivateDesktopPortal {
public:
    /// How the stand-in prompt answers: "grant", "deny", "other" or "never"; "none" starts the
    /// portal without any prompt backend (a desktop without a camera portal); "absent" names a
    /// prompt backend that is not running (the prompt cannot be shown).
    /// `screenCast`: the portal also offers screen sharing, chosen by velmora-portal-screencast.
    /// `animations`: the desktop's settings come from velmora-portal-settings with
    /// enable-animations "true", "false" or "none" (no such setting); empty: no settings backend.
    /// `inhibit`: the portal also inhibits sleep, through velmora-portal-inhibit.
    PrivateDesktopPortal(const PrivatePipeWire& pipewire, const std::string& answer, bool screenCast = false,
                         const std::string& animations = "", bool inhibit = false);
    ~PrivateDesktopPortal();
    PrivateDesktopPortal(const PrivateDesktopPortal&) = delete;
    PrivateDesktopPortal& operator=(const PrivateDesktopPortal&) = delete;

    /// Empty when the portal runs; else why not.
    const std::string& failure() const { return failure_; }
    bool missingPrograms() const { return missingPrograms_; }

    /// Prompts shown so far (reads what the stand-in reported, waiting up to `wait` for more).
    int promptsShown(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    /// Ends the portal process (SIGKILL), as a crash would.
    void killPortal();
    /// Stops the portal process (SIGSTOP) or lets it go on (SIGCONT): while stopped it holds its
    /// bus name and answers nothing, as a stuck portal does.
    void freezePortal(bool frozen);

    /// Sends one command to the screen-sharing chooser (see velmora-portal-screencast).
    bool screenCastCommand(const std::string& line);
    /// The next line of the chooser that starts with `prefix`, skipping others; none by `wait`.
    std::optional<std::string> screenCastReport(const std::string& prefix,
                                                std::chrono::milliseconds wait = std::chrono::seconds(10));

    /// Sends one command to the settings backend (see velmora-portal-settings) and waits up to
    /// `wait` for its "changed".
    bool settingsCommand(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(10));

    /// The inhibit backend's next line ("inhibit flags=F reason=R" or "closed"); none by `wait`.
    std::optional<std::string> inhibitReport(std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    const PrivatePipeWire& pipewire_;
    TemporaryDirectory folder_;
    std::unique_ptr<ChildProcess> prompt_;
    std::unique_ptr<ChildProcess> chooser_;
    std::unique_ptr<ChildProcess> settings_;
    std::unique_ptr<ChildProcess> inhibit_;
    std::unique_ptr<ChildProcess> portal_;
    int prompts_ = 0;
    bool frozen_ = false;
    std::string failure_;
    bool missingPrograms_ = false;
};

} // namespace velmora::test
