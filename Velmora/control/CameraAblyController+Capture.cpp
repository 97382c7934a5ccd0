// The capture context: the coordinator's state mirrored into the published flags, and the
// coordinator attached to the camera screen's session.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/CameraStatePayload.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/platform/CaptureSession.h"
#include "base/Log.h"

namespace velmora {

// Compares the incoming state with the flags left by the previous call, so start and stop work
// runs once per change while the plain copies run every time. A change of streaming is published
// right here; anything else goes through schedulePublish().
void CameraAblyController::applyCaptureState(const CaptureContext::State& state)
{
    const bool wasStreaming = isStreaming_;
    const bool wasRecording = isRecording_;
    isCaptureReady_ = state.isCaptureReady;
    isStreaming_ = state.isStreaming;
    updateKeepAwake();
    // A session that is ending or ended is not revived by a late report of streaming, and without
    // a sharing state none is created. Otherwise streaming means live, and a stream that stops
    // means interrupted, unless the session was paused: a pause keeps its state when the stream
    // stops.
    if (sharingState_ && sharingState_ != CameraSharingState::ending && sharingState_ != CameraSharingState::ended) {
        if (state.isStreaming) sharingState_ = CameraSharingState::live;
        else if (wasStreaming && sharingState_ != CameraSharingState::paused)
            sharingState_ = CameraSharingState::interrupted;
    }
    // The mark holds for one stream only, so the next start does not inherit it.
    if (!state.isStreaming) streamStartedRemotely_ = false;
    isRecording_ = state.isRecording;
    isAudioMuted_ = state.isAudioMuted;
    velmoraAVState_ = deps_.capture->velmoraAVState();
    if (!state.isRecording && wasRecording) {
        stopRecordingTimer(true);
        stopStudioTake();
    }
    if (state.isRecording && !wasRecording) {
        startStudioTake();
        // Recording has begun, so a countdown still showing is cleared and published at once,
        // without waiting for the publish at the end.
        if (recordingCountdownRemaining_) {
            recordingCountdownRemaining_.reset();
            publishCameraState(false);
        }
        // Set before the timer starts, because startRecordingTimer() keeps a start time it finds.
        recordingStartedAt_ = clock_.now();
        startRecordingTimer();
    }
    if (state.isStreaming && !wasStreaming) updateWatchPresence();
    if (!state.isStreaming && wasStreaming) leaveWatchPresence();
    // Unlike the watch presence above, which follows only starts and stops, this is handed the
    // whole state on every call.
    updateTransportPresence();
    if (state.isStreaming != wasStreaming) {
        publishCameraState(true);
        publishControlState();
    } else {
        schedulePublish();
    }
}

void CameraAblyController::updateKeepAwake()
{
    // The flag keeps begin() and end() paired: repeated reports of the same streaming state do
    // nothing. Without a keepAwake the flag stays untouched.
    if (isStreaming_ == isHoldingAwake_ || !deps_.keepAwake) return;
    isHoldingAwake_ = isStreaming_;
    if (isHoldingAwake_) deps_.keepAwake->begin("Streaming a camera");
    else deps_.keepAwake->end();
}

void CameraAblyController::updateTransportPresence()
{
    TransportPresenceEmitter::Update update;
    update.transportPath = redeemedStreamId_;
    update.streaming = isStreaming_;
    update.recording = isRecording_;
    update.displayName = AblyConfiguration::hostSlug();
    // The playback address is filled in only while streaming; otherwise the field keeps its
    // default.
    if (isStreaming_) update.playbackURL = whepURL();
    update.controlRoom = roomName_;
    update.controlSessionID = lease_.sessionID();
    update.controlClientID = clientId_;
    transportPresence_.update(update);
}

void CameraAblyController::syncCaptureContext()
{
    // The camera screen syncs whenever it comes on screen; its going away left the call's lobby.
    openCallLobby();
    // With a screen as the source the camera session is not attached, but the lobby above has
    // still had its chance to open.
    if (isScreenSource_) return;
    std::shared_ptr<CaptureSession> session = handlers.getCaptureSession ? handlers.getCaptureSession() : nullptr;
    log::line(std::string("[Ably] syncCaptureContext session=") + (session ? "set" : "nil")
              + " running=" + (session && session->isRunning() ? "true" : "false")
              + " hasGetter=" + (handlers.getCaptureSession ? "true" : "false"));
    std::optional<CaptureDevicePosition> position = handlers.getPosition ? handlers.getPosition() : std::nullopt;
    std::optional<std::string> cameraID = handlers.getCameraID ? handlers.getCameraID() : std::nullopt;
    // Each getter may be unset: the session may then be null, the camera id empty, and the
    // position falls back to the back camera.
    deps_.capture->attach(std::move(session), position.value_or(CaptureDevicePosition::back), std::move(cameraID));
    // Brings the published flags in line with the coordinator straight after the attach.
    applyCurrentCaptureState();
}

void CameraAblyController::startRecordingTimer()
{
    recordingTimer_.reset();
    // A start time already set is kept, so restarting the timer does not restart the count.
    if (!recordingStartedAt_) recordingStartedAt_ = clock_.now();
    // Shows the time now, as the first tick comes a second later.
    updateRecordingTimeText();
    std::weak_ptr<int> alive = alive_;
    recordingTimer_ = std::make_unique<Timer>(clock_, deps_.mainExecutor, std::chrono::seconds(1), true, [this, alive] {
        if (!alive.expired()) updateRecordingTimeText();
    });
}

void CameraAblyController::stopRecordingTimer(bool reset)
{
    // Dropping the timer ends the ticks, and clearing the start time makes the next recording
    // count from its own start. Without reset the last text stays on show.
    recordingTimer_.reset();
    recordingStartedAt_.reset();
    if (reset) recordingTimeText_ = "00:00";
}

void CameraAblyController::updateRecordingTimeText()
{
    recordingTimeText_ = velmora::recordingTimeText(recordingStartedAt_ ? std::optional(clock_.now() - *recordingStartedAt_)
                                                                        : std::nullopt);
}

// A failure is published at once. A success is published only when saveClip reports back, whether
// or not the clip was saved; without a saveClip nothing is published here.
void CameraAblyController::handleRecordingFinished(const Result<std::filesystem::path>& result)
{
    if (!result) {
        log::line("[CaptureCoordinator] recording failed: " + loggableText(result.error().message));
        publishCameraState(false);
        return;
    }
    log::line("[CaptureCoordinator] recording finished -> " + loggableText(result->filename().string()));
    if (!deps_.saveClip) return;
    std::weak_ptr<int> alive = alive_;
    deps_.saveClip(*result, [this, alive](bool saved) {
        // Saving may finish after this controller is gone, so this is tested before any member is
        // used.
        if (alive.expired()) return;
        log::line(std::string("[CaptureCoordinator] saved to photo library: ") + (saved ? "true" : "false"));
        publishCameraState(false);
    });
}

void CameraAblyController::setRecordingCountdownRemaining(std::optional<std::int64_t> seconds)
{
    // Only a changed value is published: 3, 3, 2 after no countdown asks for two publishes, not
    // three. An empty value ends the countdown.
    if (seconds == recordingCountdownRemaining_) return;
    recordingCountdownRemaining_ = seconds;
    schedulePublish();
}

} // namespace velmora
