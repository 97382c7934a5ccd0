// The status lines of the two voice features that ride on an open share, talkback and open
// voice, as the camera screen shows them under its top row. Each feature's owner provides one;
// the screen only reads the current line (none while the feature is idle).
#pragma once

#include <optional>
#include <string>

namespace velmora {

class CameraAudioStatus {
public:
    virtual ~CameraAudioStatus() = default;
    virtual std::optional<std::string> statusLine() const = 0;
};

} // namespace velmora
