// The state of the camera's shared session, with the raw values the messages carry.
#pragma once

#include <optional>
#include <string>

namespace velmora {

enum class CameraSharingState { ready, live, paused, interrupted, ending, ended };

/// "ready", "live", "paused", "interrupted", "ending" or "ended"; "" for no shared session.
std::string sharingStateRawValue(std::optional<CameraSharingState> state);

} // namespace velmora
