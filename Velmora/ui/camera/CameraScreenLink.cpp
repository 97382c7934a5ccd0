/*
 * Joins the camera screen's model to the app's objects in two directions: requests go out to the
 * object that owns the state, and read() gathers the state of them all into one value. No result
 * of a request is kept here, so its effect shows at the next read(). The controller, session,
 * camera manager and call must be set and outlive the link; the coordinator, talkback, share-end
 * flow, screen capture and studio takes may be null, and their requests then do nothing. The
 * record key is the one place where two objects, the studio take and the camera's own recording,
 * are combined into one state.
 */
#include "Velmora/ui/camera/CameraScreenLink.h"

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/control/StudioTakes.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/sessions/ShareEndFlow.h"

namespace velmora {

namespace {

// Turns a result inside out for SwitchDone: success becomes an empty optional, and a failure
// becomes its message.
std::optional<std::string> switchResult(const Result<void>& r)
{
    return r ? std::nullopt : std::optional<std::string>(r.error().message);
}

} // namespace

CameraScreenLink::CameraScreenLink(Objects objects) : o_(std::move(objects)) {}

// Builds a fresh reading at each call and changes nothing, so it can be polled. Optional objects
// that are null leave their inputs at the defaults or give false.
CameraScreenInputs CameraScreenLink::read() const
{
    CameraScreenInputs in;
    const CameraAblyController& c = *o_.controller;
    in.isStreaming = c.isStreaming();
    in.isCaptureReady = c.isCaptureReady();
    in.isScreenSource = c.isScreenSource();
    in.isScreenCaptureReady = o_.screenCapture && o_.screenCapture->ready();
    in.isAudioMuted = c.isAudioMuted();
    in.isSharedCameraEnabled = c.isSharedCameraEnabled();
    in.isRecording = c.isRecording();
    in.isHLGEnabled = c.isHLGEnabled();
    in.streamStartedRemotely = c.streamStartedRemotely();
    in.sharingState = c.sharingState();
    in.streamingQuality = c.streamingQuality();
    in.streamStartError = c.streamStartError();
    in.hdrAvailabilityNotice = c.hdrAvailabilityNotice();
    in.recordingCountdownRemaining = c.recordingCountdownRemaining();
    in.pendingControllerAuthRequest = c.lease().pending();
    in.controllingRequest = c.lease().holder();
    in.viewerCount = c.viewerCount();
    in.encoderLateDrops = VideoEncoder::lateDropsInProcess();
    in.studioTakeAvailable = o_.studioTakes != nullptr;
    // Wider than the field's name: also true when only the camera records or is starting to, even
    // with no studio takes at all.
    in.isStudioRecording = recordKeyOn();
    in.record = o_.session->record();
    if (o_.session->twoWay()) in.twoWay = *o_.session->twoWay();
    if (o_.shareEnd) in.shareEndError = o_.shareEnd->shareEndError;
    const CameraManager& m = *o_.cameraManager;
    in.currentCameraID = m.currentCameraID();
    in.currentMicrophoneID = m.currentMicrophoneID();
    in.startupErrorMessage = m.startupErrorMessage();
    // A bare pointer that owns nothing: the camera manager's session has to live for as long as a
    // reader uses it.
    in.captureSession = m.captureSession().get();
    // Not a counter but a fingerprint: the hash of width, height and frame rate written as one
    // text, such as 1280x720@ followed by the rate. It is good for telling that the profile
    // changed, not for telling which is newer. Without a profile the empty text is hashed.
    in.captureProfileRevision = std::hash<std::string>{}(m.currentCaptureProfile() ? std::to_string(m.currentCaptureProfile()->width) + "x" +
                                                                                        std::to_string(m.currentCaptureProfile()->height) + "@" +
                                                                                        std::to_string(m.currentCaptureProfile()->fps)
                                                                                  : std::string());
    const TwoWayCamera& call = *o_.twoWayCall;
    in.pendingJoin = call.pendingJoin;
    in.callHasPlayer = call.player() != nullptr;
    in.callCameraEnabled = call.cameraEnabled;
    in.callSpeaking = call.speaking;
    in.callActive = call.callActive();
    in.callAudioStatus = call.audioStatus;
    return in;
}

void CameraScreenLink::setTwoWayStarted(bool started)
{
    if (o_.shareEnd) o_.shareEnd->twoWayStarted = started;
}

void CameraScreenLink::approveControllerRequest() { o_.controller->approveControllerRequest(); }
void CameraScreenLink::denyControllerRequest() { o_.controller->denyControllerRequest(); }
void CameraScreenLink::endControl(const std::string& reason) { o_.controller->endControl(reason); }
void CameraScreenLink::toggleStreaming() { o_.controller->toggleStreaming(); }
void CameraScreenLink::stopStreaming() { o_.controller->stopStreaming(); }
void CameraScreenLink::pauseSharing() { o_.controller->pauseSharing(); }
void CameraScreenLink::toggleAudioMute() { o_.controller->toggleAudioMute(); }
void CameraScreenLink::setStreamingQuality(StreamingQualityPreset quality) { o_.controller->setStreamingQuality(quality); }
void CameraScreenLink::syncCaptureContext() { o_.controller->syncCaptureContext(); }
void CameraScreenLink::publishCameraState(bool force) { o_.controller->publishCameraState(force); }
void CameraScreenLink::setSharedCameraEnabled(bool enabled) { o_.controller->setSharedCameraEnabled(enabled); }

// Brings the controller back in line with the capture after a conversation. The order matters: the
// mute is set first, so that the state read next already includes it, then the controller takes
// that state, and only then is it published. Without a coordinator just the publishing remains.
void CameraScreenLink::restoreCaptureAfterConversation(bool muted)
{
    if (o_.coordinator) {
        o_.coordinator->setAudioMuted(muted);
        const CameraCaptureCoordinator::State s = o_.coordinator->currentState();
        // Filled by position: four flags of the same kind, so a swapped pair would still compile.
        o_.controller->applyCaptureState({s.isCaptureReady, s.isStreaming, s.isRecording, s.isAudioMuted});
    }
    o_.controller->publishCameraState(false);
}

void CameraScreenLink::setDuplexInput(bool on)
{
    if (o_.coordinator) o_.coordinator->setDuplexInput(on);
}

void CameraScreenLink::enableTalkback()
{
    if (!o_.talkback) return;
    o_.talkback->setEnabled(true);
    o_.talkback->publishStatus();
}

void CameraScreenLink::resetSession() { o_.session->reset(); }

// The session gets its own read-only copy of the configuration, or null when there is none. The
// share-end flow's flag is set along with it, so the two agree on whether a conversation runs.
void CameraScreenLink::setTwoWay(std::optional<TwoWayConfiguration> configuration)
{
    o_.session->setTwoWay(configuration ? std::make_shared<const TwoWayConfiguration>(*configuration) : nullptr);
    setTwoWayStarted(configuration.has_value());
}

// moveCallPlayerToSession() reads this flag, so it must be set before that call for the player to
// be handed over.
void CameraScreenLink::setReturnToConversationViewer(bool on) { o_.session->returnToConversationViewer = on; }

void CameraScreenLink::moveCallPlayerToSession()
{
    // Only when the user leaves a conversation joined from another computer's share: the
    // viewer screen resumes the same stream.
    if (!o_.session->returnToConversationViewer) return;
    // The session takes the player before the call gives it up; after the next line the call has
    // none left to hand over.
    o_.session->resumedViewerPlayer = o_.twoWayCall->player();
    o_.twoWayCall->setPlayer(nullptr);
}

void CameraScreenLink::endSharedSession()
{
    if (o_.shareEnd) o_.shareEnd->endSharedSession();
}

std::optional<ConversationJoinRequest> CameraScreenLink::acceptJoin() { return o_.twoWayCall->acceptJoin(); }
void CameraScreenLink::beginCall() { o_.twoWayCall->beginCall(); }
void CameraScreenLink::declineJoin() { o_.twoWayCall->declineJoin(); }
void CameraScreenLink::toggleCallCamera() { o_.twoWayCall->toggleCamera(); }
void CameraScreenLink::toggleCallSpeaking() { o_.twoWayCall->toggleSpeaking(); }
void CameraScreenLink::stopSpeaking() { o_.twoWayCall->stopSpeaking(); }
void CameraScreenLink::sendCallMessage(const std::string& text, const std::string& name) { o_.twoWayCall->sendMessage(text, name); }
void CameraScreenLink::publishLeft() { o_.twoWayCall->publishLeft(); }
void CameraScreenLink::leaveCall() { o_.twoWayCall->leave(); }
void CameraScreenLink::setJoinsAllowed(bool allowed) { o_.twoWayCall->setJoinsAllowed(allowed); }
// Writes the call's flag directly, unlike toggleCallCamera(), which goes through the call's own
// method.
void CameraScreenLink::setCallCameraEnabled(bool enabled) { o_.twoWayCall->cameraEnabled = enabled; }

// The callback holds only `done`, not the link, so an answer that comes late touches nothing of
// this object. `done` is called unchecked and must not be empty.
void CameraScreenLink::switchCamera(const std::string& id, SwitchDone done)
{
    o_.cameraManager->switchCamera(id, [done = std::move(done)](Result<void> r) { done(switchResult(r)); });
}

// Reports its outcome just as switchCamera() does: empty for success, otherwise the error's
// message.
void CameraScreenLink::switchMicrophone(const std::string& id, SwitchDone done)
{
    o_.cameraManager->switchMicrophone(id, [done = std::move(done)](Result<void> r) { done(switchResult(r)); });
}

// Either recording is enough. With no studio takes and a camera that is just starting, the key is
// already on.
bool CameraScreenLink::recordKeyOn() const
{
    return (o_.studioTakes && o_.studioTakes->isRecording()) || cameraRecordingOn();
}

bool CameraScreenLink::cameraRecordingOn() const
{
    // From its request on: a stop pressed before the capture reports it started ends it too.
    return o_.controller && (o_.controller->isRecording() || o_.controller->isRecordingStarting());
}

// One press stops whatever runs and starts only when nothing does. If the take has ended but the
// camera still records, the press stops the camera and starts no new take. The returned text is
// the reason a take was refused; empty means there is nothing to tell.
std::optional<std::string> CameraScreenLink::toggleStudioTake()
{
    // The record key records the camera itself too: the movie is offered through the save
    // panel when it ends. The take is started first, so it is the key's own: only the key
    // ends it, not the end of a recording.
    const bool take = o_.studioTakes && o_.studioTakes->isRecording();
    // Both states are read before anything is stopped, so that ending the take cannot change
    // whether the camera is stopped too.
    const bool camera = cameraRecordingOn();
    if (take || camera) {
        if (take) o_.studioTakes->stopTake();
        if (camera) o_.controller->stopRecording();
        return std::nullopt;
    }
    // Having no studio takes counts as started. `started` is therefore false only when the object
    // exists and refused, which is what lets the last line use it without a check.
    const bool started = !o_.studioTakes || o_.studioTakes->startTake();
    // Runs even when the take was refused: the camera's recording does not depend on the studio.
    if (o_.controller) o_.controller->startRecording();
    if (started) return std::nullopt;
    // No refusal: the session names no studio, and the camera records on its own.
    return o_.studioTakes->startRefusal();
}

} // namespace velmora
