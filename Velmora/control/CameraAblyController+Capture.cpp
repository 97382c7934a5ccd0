// The capture context: the coordinator's state mirrored into the published flags, and the
// coordinator attached to the camera screen's session.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/platform/CaptureSession.h"
#include "base/Log.h"

namespace velmora {

void CameraAblyController::applyCaptureState(const CaptureContext::State& state)
{
    const bool wasStreaming = isStreaming_;
    const bool wasRecording = isRecording_;
    isCaptureReady_ = state.isCaptureReady;
    isStreaming_ = state.isStreaming;
    updateKeepAwake();
    if (sharingState_ && sharingState_ != CameraSharingState::ending && sharingState_ != CameraSharingState::ended) {
        if (state.isStreaming) sharingState_ = CameraSharingState::live;
        else if (wasStreaming && sharingState_ != CameraSharingState::paused)
            sharingState_ = CameraSharingState::interrupted;
    }
    if (!state.isStreaming) streamStartedRemotely_ = false;
    isRecording_ = state.isRecording;
    isAudioMuted_ = state.isAudioMuted;
    if (state.isRecording && !wasRecording && recordingCountdownRemaining_) {
        recordingCountdownRemaining_.reset();
        publishCameraState(false);
    }
    if (state.isStreaming && !wasStreaming) updateWatchPresence();
    if (!state.isStreaming && wasStreaming) leaveWatchPresence();
    if (state.isStreaming != wasStreaming) {
        publishCameraState(true);
        publishControlState();
    } else {
        schedulePublish();
    }
}

void CameraAblyController::updateKeepAwake()
{
    if (isStreaming_ == isHoldingAwake_ || !deps_.keepAwake) return;
    isHoldingAwake_ = isStreaming_;
    if (isHoldingAwake_) deps_.keepAwake->begin("Streaming a camera");
    else deps_.keepAwake->end();
}

void CameraAblyController::syncCaptureContext()
{
    if (isScreenSource_) return;
    std::shared_ptr<CaptureSession> session = handlers.getCaptureSession ? handlers.getCaptureSession() : nullptr;
    log::line(std::string("[Ably] syncCaptureContext session=") + (session ? "set" : "nil")
              + " running=" + (session && session->isRunning() ? "true" : "false")
              + " hasGetter=" + (handlers.getCaptureSession ? "true" : "false"));
    std::optional<CaptureDevicePosition> position = handlers.getPosition ? handlers.getPosition() : std::nullopt;
    std::optional<std::string> cameraID = handlers.getCameraID ? handlers.getCameraID() : std::nullopt;
    deps_.capture->attach(std::move(session), position.value_or(CaptureDevicePosition::back), std::move(cameraID));
    applyCurrentCaptureState();
}

void CameraAblyController::setRecordingCountdownRemaining(std::optional<std::int64_t> seconds)
{
    if (seconds == recordingCountdownRemaining_) return;
    recordingCountdownRemaining_ = seconds;
    schedulePublish();
}

} // namespace velmora
