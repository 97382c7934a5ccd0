// The status lines of the two voice features that ride on an open share, talkback and open
// voice, as the camera screen shows them under its top row. Each feature's owner provides one;
// the screen reads the current line (none while the feature is idle), and a line with an
// action is a key the user presses.
#pragma once

#include <optional>
#include <string>

namespace velmora {

class CameraAudioStatus {
public:
    virtual ~CameraAudioStatus() = default;
    virtual std::optional<std::string> statusLine() const = 0;
    /// What pressing the line does, as its accessibility hint; none: the line is plain text.
    virtual std::optional<std::string> actionHint() const { return std::nullopt; }
    /// Carries out the line's action (main thread).
    virtual void activate() const {}
};

} // namespace velmora
