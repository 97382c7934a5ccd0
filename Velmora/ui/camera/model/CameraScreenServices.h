// What the camera screen's view model asks of the long-lived objects around it: the messaging
// controller, the device session, the screen's two-way call, the camera manager, talkback and
// the share-end flow. Each member is one operation of one of them; the screen's widget
// forwards them to the real objects (CameraScreenLink), tests record them.
//
// Threads: main thread only. The two device switches complete later, on the main thread.
#pragma once

#include "Velmora/calls/ConversationJoinRequest.h"
#include "Velmora/calls/TwoWayConfiguration.h"
#include "Velmora/media/StreamingQualityPreset.h"

#include <functional>
#include <optional>
#include <string>

namespace velmora {

class CameraScreenServices {
public:
    /// A device switch's outcome: none on success, else the error's description.
    using SwitchDone = std::function<void(std::optional<std::string> error)>;

    virtual ~CameraScreenServices() = default;

    // The messaging controller.
    virtual void approveControllerRequest() = 0;
    virtual void denyControllerRequest() = 0;
    virtual void endControl(const std::string& reason) = 0;
    virtual void toggleStreaming() = 0;
    virtual void stopStreaming() = 0;
    virtual void pauseSharing() = 0;
    virtual void toggleAudioMute() = 0;
    virtual void setStreamingQuality(StreamingQualityPreset quality) = 0;
    virtual void syncCaptureContext() = 0;
    virtual void publishCameraState(bool force) = 0;
    /// The shared-camera switch: the capture's black picture, the controller's flag and a
    /// forced state publish.
    virtual void setSharedCameraEnabled(bool enabled) = 0;
    /// After a conversation: the capture's outgoing mute back to `muted`, its state applied to
    /// the controller and published.
    virtual void restoreCaptureAfterConversation(bool muted) = 0;
    /// The capture's duplex input (microphone kept off the stream during a call), set on the
    /// capture queue before returning.
    virtual void setDuplexInput(bool on) = 0;
    /// Talkback on again after a conversation, with its status published.
    virtual void enableTalkback() = 0;

    // The device session.
    virtual void resetSession() = 0;
    virtual void setTwoWay(std::optional<TwoWayConfiguration> configuration) = 0;
    virtual void setReturnToConversationViewer(bool on) = 0;
    /// Hands the call's player to the device session (the viewer screen resumes it).
    virtual void moveCallPlayerToSession() = 0;
    /// Runs one attempt of the share end (it acts only while sharing is ending).
    virtual void endSharedSession() = 0;

    // The screen's two-way call.
    virtual std::optional<ConversationJoinRequest> acceptJoin() = 0;
    virtual void beginCall() = 0;
    virtual void declineJoin() = 0;
    virtual void toggleCallCamera() = 0;
    virtual void toggleCallSpeaking() = 0;
    virtual void stopSpeaking() = 0;
    virtual void sendCallMessage(const std::string& text, const std::string& name) = 0;
    virtual void publishLeft() = 0;
    virtual void leaveCall() = 0;
    virtual void setJoinsAllowed(bool allowed) = 0;
    virtual void setCallCameraEnabled(bool enabled) = 0;

    // The studio take.
    /// Starts a take, or ends the running one; the reason when a take cannot start.
    virtual std::optional<std::string> toggleStudioTake() = 0;

    // The camera manager.
    virtual void switchCamera(const std::string& id, SwitchDone done) = 0;
    virtual void switchMicrophone(const std::string& id, SwitchDone done) = 0;
};

} // namespace velmora
