// The desktop's own portal (xdg-desktop-portal) on a private session bus, with its access
// prompt answered by velmora-portal-access. Needs a PrivatePipeWire (its bus, and the
// PipeWire the camera portal watches) that outlives it.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <memory>
#include <string>

namespace velmora::test {

class PrivateDesktopPortal {
public:
    /// How the stand-in prompt answers: "grant", "deny", "other" or "never"; "none" starts the
    /// portal without any prompt backend (a desktop without a camera portal); "absent" names a
    /// prompt backend that is not running (the prompt cannot be shown).
    PrivateDesktopPortal(const PrivatePipeWire& pipewire, const std::string& answer);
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

private:
    const PrivatePipeWire& pipewire_;
    TemporaryDirectory folder_;
    std::unique_ptr<ChildProcess> prompt_;
    std::unique_ptr<ChildProcess> portal_;
    int prompts_ = 0;
    std::string failure_;
    bool missingPrograms_ = false;
};

} // namespace velmora::test
