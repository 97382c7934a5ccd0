// What the app shell asks of the messaging controller and the camera when it applies a
// session record, starts the camera and cleans up: the small seam between the shell's rules
// (CameraApp) and the app-wide CameraAblyController and CameraManager. The program's
// implementation is LiveSessionServices; tests use a fake that records the calls.
//
// Threads: main thread only; completions arrive on the main thread.
#pragma once

#include "base/Error.h"

#include <functional>
#include <optional>
#include <string>

namespace velmora {

class SessionServices {
public:
    using Completion = std::function<void(Result<void>)>;

    virtual ~SessionServices() = default;

    // The messaging controller.
    /// The open-voice line's share code and source device token (none: cleared).
    virtual void setVoiceShare(std::optional<std::string> shareCode, std::optional<std::string> sourceDeviceToken) = 0;
    virtual void updateSharedSession(std::optional<std::string> streamId, bool shared) = 0;
    /// The stream id recordings are filed under.
    virtual void setRedeemedStreamId(std::optional<std::string> streamId) = 0;
    virtual void setScreenSource(bool on) = 0;
    /// The room the controller is connected to; empty before the first connection.
    virtual std::string roomName() const = 0;
    virtual void connect(const std::string& room) = 0;
    virtual void disconnect() = 0;
    /// Ends the share as the camera screen's stop key does: its viewers are told, and the
    /// camera screen closes it on the service and returns to the entry screen.
    virtual void stopSharing() = 0;

    // The camera.
    virtual void requestPermissions(Completion done) = 0;
    virtual std::optional<std::string> currentCameraID() const = 0;
    virtual std::optional<std::string> currentMicrophoneID() const = 0;
    /// The first camera facing the user, for a two-way call; none when there is none.
    virtual std::optional<std::string> frontCameraID() const = 0;
    virtual void ensureSessionRunning(std::optional<std::string> cameraID, std::optional<std::string> microphoneID,
                                      Completion done) = 0;
    virtual void stopSession() = 0;
    /// Publishes a start-up problem for the camera screen to show.
    virtual void reportStartupFailure(const Error& error) = 0;
};

} // namespace velmora
