/*
 * Maps the state word systemd gives for a unit to the installer's status, ignoring trailing
 * newlines and spaces.
 */
#include "installer/model/ServiceManager.h"

namespace velmora {

DaemonStatus daemonStatusFromUnitFileState(std::string_view state)
{
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.remove_suffix(1);
    if (state == "enabled" || state == "enabled-runtime") return DaemonStatus::enabled;
    if (state == "disabled" || state == "linked" || state == "linked-runtime") return DaemonStatus::notRegistered;
    // Empty text lands here too, so callers must first rule out other reasons for silence.
    if (state == "not-found" || state.empty()) return DaemonStatus::notFound;
    return DaemonStatus::unknown;
}

} // namespace velmora
