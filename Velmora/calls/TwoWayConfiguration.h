// One two-way call to set up: whose call it is and how each side starts.
#pragma once

#include <string>

namespace velmora {

struct TwoWayConfiguration {
    std::string hostCode;        // the host's six-digit share code ("code" in conversation messages)
    std::string hostRoom;        // the camera channel's room ("room" in chat lines)
    bool isHost = false;         // "host" in presence
    bool joinedFromShare = false;
    bool cameraOnAtStart = true;
    bool initialMicrophoneMuted = false;
    bool operator==(const TwoWayConfiguration&) const = default;
};

} // namespace velmora
