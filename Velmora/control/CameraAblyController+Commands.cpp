// Remote commands: the lease-gated stream commands of the operator and the executor's view
// of the controller.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/platform/ably/Message.h"

#include <nlohmann/json.hpp>

namespace velmora {

// Refused messages return before anything is changed or published. For the rest the order is
// action, capture state, then both publishes, so that what goes out tells the result of the
// command.
void CameraAblyController::handleStreamCommand(const ably::Message& message)
{
    if (!lease_.isAuthorisedStreamCommand(message)) return;
    // Whatever is not camera:startStream counts as a stop, a message without a type included, so
    // the lease check above decides what may reach this line.
    const bool start = message.data.value("type", "") == "camera:startStream";
    if (sharingState_ == CameraSharingState::ending || sharingState_ == CameraSharingState::ended) return;
    // The operator's stop of a shared camera ends the whole session.
    if (!start && sharingState_) return stopStreaming();
    // Taken before the start: a start sent while a stream already runs leaves
    // streamStartedRemotely_ alone, so a stream begun at the camera is not relabelled as the
    // operator's.
    const bool was = deps_.capture->currentState().isStreaming;
    lease_.setLastControlAction(start ? "remoteStart" : "remoteStop");
    if (start) {
        if (!was) {
            startStream();
            // startStream returns no result and may have given up, so the capture is asked again;
            // a failed start leaves the flag false.
            streamStartedRemotely_ = deps_.capture->currentState().isStreaming;
        }
    } else {
        stopLiveStream();
    }
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
}

// The callbacks read the members when they are called, through the captured this, so the
// controller has to outlive whoever keeps the host.
CameraCommandExecutor::Host CameraAblyController::executorHost()
{
    CameraCommandExecutor::Host host;
    host.isCaptureReady = [this] { return isCaptureReady_; };
    host.isRecording = [this] { return isRecording_; };
    host.isStreaming = [this] { return isStreaming_; };
    host.isCountdownRunning = [this] { return recordingCountdownRemaining_.has_value(); };
    host.clearCountdown = [this] {
        const bool was = recordingCountdownRemaining_.has_value();
        recordingCountdownRemaining_.reset();
        return was;
    };
    host.syncCaptureContext = [this] { syncCaptureContext(); };
    host.startRecording = [this] { deps_.capture->startRecording(); };
    host.stopRecording = [this] { deps_.capture->stopRecording(); };
    host.setHLGEnabled = [this](bool on) { setHLGEnabled(on); };
    host.setAudioMuted = [this](bool muted) {
        deps_.capture->setAudioMuted(muted);
        applyCurrentCaptureState();
        publishCameraState(false);
    };
    host.toggleAudioMute = [this] { toggleAudioMute(); };
    host.startStream = [this] { startStream(); };
    host.stopLiveStream = [this] { stopLiveStream(); };
    host.schedulePublish = [this] { schedulePublish(); };
    host.publishCameraState = [this](bool force) { publishCameraState(force); };
    return host;
}

} // namespace velmora
