/*
 * Maps the optional sharing state to the text the messages carry. The switch has no default, so
 * compilers that warn about unhandled enumerators can flag a newly added state.
 */
#include "Velmora/sessions/CameraSharingState.h"

namespace velmora {

std::string sharingStateRawValue(std::optional<CameraSharingState> state)
{
    if (!state) return {};
    switch (*state) {
    case CameraSharingState::ready: return "ready";
    case CameraSharingState::live: return "live";
    case CameraSharingState::paused: return "paused";
    case CameraSharingState::interrupted: return "interrupted";
    case CameraSharingState::ending: return "ending";
    case CameraSharingState::ended: return "ended";
    }
    return {};
}

} // namespace velmora
