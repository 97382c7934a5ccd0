// The one port through which the installer reaches the user's service manager (systemd):
// the state of a unit, reloading unit files, enabling and disabling units. The program uses
// SystemctlServiceManager; tests use a `systemctl` stand-in or a fake of this interface.
//
// Threads: any; blocking. The installer calls it off the main thread.
#pragma once

#include "base/Error.h"

#include <string>
#include <vector>
#include <string_view>

namespace velmora {

/// A daemon's registration as the installer shows it.
enum class DaemonStatus { notRegistered, enabled, requiresApproval, notFound, unknown };

/// What systemd's unit-file state (`systemctl --user is-enabled`) means for the installer:
/// "enabled" and "enabled-runtime" are enabled; "disabled", "linked" and "linked-runtime"
/// are not registered; "not-found" (or no answer for a unit without a file) is not found;
/// every other state ("masked", "static", "indirect", "generated", "transient", "bad",
/// "alias") is unknown. No systemd state asks the user for approval.
DaemonStatus daemonStatusFromUnitFileState(std::string_view state);

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    /// The unit's registration (its unit-file state).
    virtual DaemonStatus status(const std::string& unit) = 0;
    /// Reads the unit files again (after the installer wrote or removed some).
    virtual Result<void> reload() = 0;
    /// Enables the unit and starts it now.
    virtual Result<void> enableNow(const std::string& unit) = 0;
    /// Stops the unit and disables it.
    virtual Result<void> disableNow(const std::string& unit) = 0;
    /// Restarts the running units (PipeWire and its session manager, say).
    virtual Result<void> restart(const std::vector<std::string>& units) = 0;
};

} // namespace velmora
