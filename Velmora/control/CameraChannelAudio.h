// A two-way audio feature that rides on the camera channel during a shared session: talkback
// (an operator speaks to the person at the camera) and open voice. Their own subsystems
// implement it; the controller attaches them to the camera channel, tells them whether the
// connection is up, and switches them on and off with the shared session.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

namespace velmora {

namespace ably {
class Channel;
}

class CameraChannelAudio {
public:
    virtual ~CameraChannelAudio() = default;
    /// Starts listening on `channel` as `clientId`.
    virtual void attach(std::shared_ptr<ably::Channel> channel, const std::string& clientId) = 0;
    virtual void detach() = 0;
    virtual void setConnected(bool connected) = 0;
    /// Off ends whatever runs and publishes the feature's status.
    virtual void setEnabled(bool enabled) = 0;
};

} // namespace velmora
