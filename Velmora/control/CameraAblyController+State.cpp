// What the camera publishes on its channel: "camera:state" (built here, debounced by the
// state publisher), "camera:controlState", "controller:authResult" and "camera:connected".
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/CameraStatePayload.h"
#include "Velmora/platform/ably/Realtime.h"

#include <nlohmann/json.hpp>

namespace velmora {

// Without an attached channel the message is dropped, not queued, so it has to be published again
// once the channel is there.
void CameraAblyController::publishControlState()
{
    if (!hasAttachedChannel_ || !channel_) return;
    // Asked of the capture itself, because isStreaming_ is a copy that can lag behind it; a
    // missing capture counts as not streaming.
    const bool streaming = deps_.capture && deps_.capture->currentState().isStreaming;
    channel_->publish("camera:controlState",
                      lease_.controlStateData(streaming, streamStartedRemotely_, sharingStateRawValue(sharingState_)));
}

// The answer goes to the whole channel, so the request is passed on to let authResultData say
// which one was decided.
void CameraAblyController::publishAuthResult(bool approved, const PendingControllerAuthRequest& request)
{
    if (!hasAttachedChannel_ || roomName_.empty() || !channel_) return;
    channel_->publish("controller:authResult", lease_.authResultData(approved, request));
}

void CameraAblyController::publishConnected()
{
    if (!hasAttachedChannel_ || roomName_.empty() || !channel_) return;
    channel_->publish("camera:connected",
                      {{"device", AblyConfiguration::hostName()}, {"platform", AblyConfiguration::platform},
                       {"ts", nowMillis()}});
}

// An empty stream path gives an empty URL instead of one that leads nowhere. The path arrives
// percent-encoded and must not be encoded again: "a/b" ends up as "/a/b/whep" behind the playback
// host.
std::string CameraAblyController::whepURL() const
{
    const std::string path = streamPath();
    if (path.empty()) return std::string();
    // Built in steps: GCC 12 misreads string + literal chains here (-Warray-bounds).
    std::string url = "https://" + AblyConfiguration::playbackHost();
    url += "/";
    url += path;
    url += "/whep";
    return url;
}

// Gathers the scattered members into one snapshot and returns two things: the message to send and
// a fingerprint of it for the state publisher.
std::pair<nlohmann::json, std::string> CameraAblyController::buildState()
{
    CameraStateSnapshot s;
    s.isCaptureReady = isCaptureReady_;
    s.isRecording = isRecording_;
    // Kept beside isStreaming because the two can differ for a moment: this one comes from the
    // capture, the other from the controller's copy.
    s.coordinatorStreaming = deps_.capture && deps_.capture->currentState().isStreaming;
    s.isStreaming = isStreaming_;
    s.controlGranted = lease_.holder().has_value();
    // With no lease holder both ids are empty strings and controlGranted is false, so the fields
    // are filled in either way.
    s.controllerId = lease_.holder() ? lease_.holder()->clientId : std::string();
    s.requestID = lease_.holder() ? lease_.holder()->id : std::string();
    s.sessionID = lease_.sessionID();
    s.startedRemotely = streamStartedRemotely_;
    s.lastControlAction = lease_.lastControlAction();
    s.sharingState = sharingState_;
    s.cameraEnabled = isSharedCameraEnabled_;
    s.isAudioMuted = isAudioMuted_;
    s.isHLGEnabled = isHLGEnabled_;
    s.screenPQ = usesScreenPQ();
    s.recordingCountdownRemaining = recordingCountdownRemaining_;
    s.recordingTime = recordingTimeText_;
    s.isVelmoraAVEnabled = isVelmoraAVEnabled_;
    s.isVelmoraAVPublishing = velmoraAVState_.isPublishing;
    s.velmoraAVURL = velmoraAVURL(velmoraAVState_);
    s.velmoraAVWatchers = velmoraAVState_.watcherCount;
    s.whepURL = whepURL();
    const nlohmann::json handlerState = handlers.getState ? handlers.getState() : nlohmann::json(nullptr);
    nlohmann::json data = cameraStateDictionary(handlerState, s, nowMillis());
    // Has to be computed before the return below moves data away.
    std::string fingerprint = cameraStateFingerprint(data, s);
    return {std::move(data), std::move(fingerprint)};
}

} // namespace velmora
