// The camera's shared session: whether the camera is shared and where that share stands
// (ready, live, paused, interrupted, ending, ended), and the shared-camera switch. It adopts
// a session record, pauses a live share, ends one in a fixed order (talkback and voice off,
// the lease ended, the stream stopped, then the state published) and marks it ended once the
// share is closed on the server.
//
// Owned by CameraAblyController, which tells it when the capture starts or stops streaming;
// the session asks its owner through `Host`.
//
// Threads: main thread only.
#pragma once

#include "Velmora/control/CameraChannelAudio.h"
#include "Velmora/control/CaptureContext.h"
#include "Velmora/sessions/CameraSharingState.h"
#include "base/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class ControlLease;

class SharedSession {
public:
    /// What the session needs of its owner.
    struct Host {
        Clock& clock;
        ControlLease& lease;
        std::shared_ptr<CaptureContext> capture;
        /// Talkback and open voice as the owner has them (each may be null).
        const std::shared_ptr<CameraChannelAudio>& talkback;
        const std::shared_ptr<CameraChannelAudio>& voice;
        /// The session record's stream id as the owner holds it.
        const std::optional<std::string>& redeemedStreamId;
        std::function<void(std::optional<std::string>)> setRedeemedStreamId;
        std::function<bool()> isStreaming;
        std::function<bool()> hasAttachedChannel;
        std::function<void()> stopLiveStream;
        std::function<void()> closeCallLobby;
        /// Mirrors the capture coordinator's current state into the owner.
        std::function<void()> applyCaptureState;
        std::function<void(bool force)> publishCameraState;
        std::function<void()> publishControlState;
    };

    explicit SharedSession(Host host);

    /// Adopts the session record's stream id and shared flag; always starts a new control
    /// session.
    void adopt(std::optional<std::string> streamId, bool shared);
    /// Ends the session: talkback and voice off, ending, lease ended, stream stopped.
    void stop();
    /// Pauses a live session (stops the stream, keeps the session).
    void pause();
    /// The share is closed on the server: ending becomes ended.
    void markEnded();
    /// The shared-camera switch: off sends black in place of the camera.
    void setCameraEnabled(bool enabled);
    /// The stream ended on its own and nothing brings it back (it never got a packet to the
    /// media server, even started once more): a live or interrupted session is paused, as the
    /// stopped stream it is, and the start key resumes it. Interrupted would say it reconnects.
    void streamAbandoned();
    /// Follows the capture: a stream makes the session live, a stream lost on its own
    /// interrupts it.
    void followStreaming(bool wasStreaming, bool isStreaming);

    /// Ending or ended: the session takes no more stream commands.
    bool isClosing() const;
    const std::optional<CameraSharingState>& state() const { return state_; }
    bool isCameraEnabled() const { return isCameraEnabled_; }

private:
    /// Applies the capture state and publishes the state (forced) and the control state.
    void settle();

    Host host_;
    std::optional<CameraSharingState> state_;
    bool isCameraEnabled_ = true;
};

} // namespace velmora
