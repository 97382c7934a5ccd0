// The camera screen's view model wired to the app's long-lived objects: it carries out the
// model's requests on the messaging controller, the device session, the screen's two-way call,
// the camera manager, the capture coordinator, talkback and the share-end flow, and reads all
// of them into one reading of the model's inputs.
//
// Threads: main thread only. The capture coordinator's duplex input and mute are set on its
// capture queue, synchronously, as the coordinator does for its callers.
#pragma once

#include "Velmora/ui/camera/model/CameraScreenInputs.h"
#include "Velmora/ui/camera/model/CameraScreenServices.h"

#include <memory>

namespace velmora {

class CameraAblyController;
class CameraCaptureCoordinator;
class CameraManager;
class DeviceSession;
class ScreenCapture;
class ShareEndFlow;
class StudioTakes;
class TalkbackController;
class TwoWayCamera;

class CameraScreenLink final : public CameraScreenServices {
public:
    struct Objects {
        CameraAblyController* controller = nullptr;
        DeviceSession* session = nullptr;
        CameraManager* cameraManager = nullptr;
        std::shared_ptr<TwoWayCamera> twoWayCall;
        /// May be null (no duplex input or mute to restore then).
        std::shared_ptr<CameraCaptureCoordinator> coordinator;
        /// May be null.
        std::shared_ptr<TalkbackController> talkback;
        ShareEndFlow* shareEnd = nullptr;
        /// The app's screen capture, for a screen source (may be null).
        std::shared_ptr<ScreenCapture> screenCapture;
        /// The app's studio takes behind the record key, the camera controller's too (null: no
        /// record key).
        std::shared_ptr<StudioTakes> studioTakes;
    };

    explicit CameraScreenLink(Objects objects);

    /// Everything the screen follows, read now.
    CameraScreenInputs read() const;
    /// The screen's own flag the share-end flow reads.
    void setTwoWayStarted(bool started);

    void approveControllerRequest() override;
    void denyControllerRequest() override;
    void endControl(const std::string& reason) override;
    void toggleStreaming() override;
    void stopStreaming() override;
    void pauseSharing() override;
    void toggleAudioMute() override;
    void setStreamingQuality(StreamingQualityPreset quality) override;
    void syncCaptureContext() override;
    void publishCameraState(bool force) override;
    void setSharedCameraEnabled(bool enabled) override;
    void restoreCaptureAfterConversation(bool muted) override;
    void setDuplexInput(bool on) override;
    void enableTalkback() override;
    void resetSession() override;
    void setTwoWay(std::optional<TwoWayConfiguration> configuration) override;
    void setReturnToConversationViewer(bool on) override;
    void moveCallPlayerToSession() override;
    void endSharedSession() override;
    std::optional<ConversationJoinRequest> acceptJoin() override;
    void beginCall() override;
    void declineJoin() override;
    void toggleCallCamera() override;
    void toggleCallSpeaking() override;
    void stopSpeaking() override;
    void sendCallMessage(const std::string& text, const std::string& name) override;
    void publishLeft() override;
    void leaveCall() override;
    void setJoinsAllowed(bool allowed) override;
    void setCallCameraEnabled(bool enabled) override;
    std::optional<std::string> toggleStudioTake() override;
    /// The record key shows Stop: a take runs, or the camera records or is starting to.
    bool recordKeyOn() const;
    void switchCamera(const std::string& id, SwitchDone done) override;
    void switchMicrophone(const std::string& id, SwitchDone done) override;

private:
    bool cameraRecordingOn() const;

    Objects o_;
};

} // namespace velmora
