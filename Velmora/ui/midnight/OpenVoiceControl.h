// What the open-voice key needs of the viewer's open-voice controller: its published state and
// four operations. The controller itself (signalling, media) lives with the calls.
#pragma once

#include <optional>
#include <string>

namespace velmora {

class SRTPlayer;

struct OpenVoiceState {
    std::optional<std::string> status; // caption text, shown verbatim
    bool joined = false;
    bool available = false;
    bool connecting = false;
    bool muted = false;
    bool cameraOn = false;
    bool cameraAvailable = false;
    std::optional<std::string> processing; // the audio processing note under the line row
};

class OpenVoiceControl {
public:
    virtual ~OpenVoiceControl() = default;
    virtual const OpenVoiceState& state() const = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void join(const std::string& name, SRTPlayer* player) = 0;
    virtual void leave() = 0;
    virtual void setCameraOn(bool on) = 0;
    virtual void applyMuted() = 0;
};

} // namespace velmora
