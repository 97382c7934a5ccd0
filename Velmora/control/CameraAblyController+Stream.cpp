// The live stream and its settings: start, stop, the local start/stop control, the quality
// preset (changed live while streaming), HDR transport and mute.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/LiveStreamConfig.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/media/StreamingVideoCodec.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

namespace velmora {

// "hlg" and "log" both select HLG; a missing or different value selects PQ. An empty optional
// compares unequal to both strings, so it needs no check of its own.
CameraAblyController::HDRFormat CameraAblyController::loadHDRFormat(const UserDefaults& defaults)
{
    const std::optional<std::string> stored = defaults.stringForKey("hdrFormat");
    return stored == "hlg" || stored == "log" ? HDRFormat::hlg : HDRFormat::pq;
}

// False unless HDR is on and the screen is the source. The injected callback, where there is one,
// wins over the stored setting.
bool CameraAblyController::usesScreenPQ() const
{
    if (!isHLGEnabled_ || !isScreenSource_) return false;
    return deps_.screenHDRIsPQ ? deps_.screenHDRIsPQ() : ScreenHDR::load(defaults_) == ScreenHDR::pq;
}

// The camera's rate is optional and left empty without a handler. The cast cuts off a fraction, so
// a reported 29.97 would be passed on as 29.
int CameraAblyController::frameRateFor(StreamingQualityPreset quality) const
{
    std::optional<int> camera;
    if (handlers.getFrameRate) camera = static_cast<int>(handlers.getFrameRate());
    return streamFrameRate(quality, isScreenSource_, camera);
}

// The percent-encoded form, meant for URLs. startStream takes the plain path from liveStreamPath
// instead, so the two must not be swapped.
std::string CameraAblyController::streamPath() const
{
    const std::optional<std::string> path = liveStreamPath(redeemedStreamId_, roomName_);
    return path ? percentEncodedPath(*path) : std::string();
}

void CameraAblyController::toggleStreaming()
{
    if (sharingState_ == CameraSharingState::ending || sharingState_ == CameraSharingState::ended) return;
    const bool was = deps_.capture->currentState().isStreaming;
    // Stopping a shared camera ends the session rather than pausing it.
    if (sharingState_ && was) return stopStreaming();
    // The local key takes control back from a remote operator in both directions, for a start as
    // well as for a stop.
    lease_.endControl(was ? "localStop" : "localStart");
    if (was) {
        stopLiveStream();
    } else {
        // Cleared before the start so that a stream begun at the camera is not published as one
        // the operator started.
        streamStartedRemotely_ = false;
        startStream();
    }
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
}

// Checks the path, the capture profile and the readiness in turn, and each refusal returns before
// the capture's stream is touched. Nothing is returned and isStreaming_ is not set here: callers
// apply the capture state afterwards to learn whether a stream came up.
void CameraAblyController::startStream()
{
    if (isStreaming_) return;
    streamStartError_.reset();
    const StreamingQualityPreset quality = streamingQuality_;
    const int fps = frameRateFor(quality);
    const std::optional<std::string> path = liveStreamPath(redeemedStreamId_, roomName_);
    if (!path) {
        // An empty room or stream id would publish to a path nobody reads.
        streamStartError_ = noStreamPathError;
        log::line("[Ably] cannot startStream -- no room or stream id");
        return;
    }
    // The camera is set to the preset's size and rate before the sync below, so that readiness is
    // judged with the new profile in place. A screen source skips this.
    if (!isScreenSource_ && handlers.onSetCaptureProfile) {
        if (const std::optional<Error> error = handlers.onSetCaptureProfile(width(quality), height(quality), fps)) {
            streamStartError_ = error->localizedDescription();
            log::line("[Ably] cannot apply " + label(quality) + " capture profile: " + error->localizedDescription());
            return;
        }
    }
    // Brings isCaptureReady_ up to date; without it the check below could go by an older state of
    // the camera.
    syncCaptureContext();
    if (!isCaptureReady_) {
        log::line("[Ably] cannot startStream -- camera not ready");
        return;
    }
    StreamStart start;
    start.quality = quality;
    start.storedCodec = streamingVideoCodec_;
    start.isScreenSource = isScreenSource_;
    start.isHLGEnabled = isHLGEnabled_;
    start.screenPQ = usesScreenPQ();
    if (handlers.getFrameRate) start.cameraFrameRate = static_cast<int>(handlers.getFrameRate());
    start.host = AblyConfiguration::ingestHost();
    start.streamPath = *path;
    SRTConfig config = streamStartConfig(start);
    // Runs last, so the hook can override what was derived from the preset, and the copy kept in
    // liveConfig_ includes its changes.
    if (deps_.adjustStreamConfig) deps_.adjustStreamConfig(config);
    if (const std::optional<Error> error = deps_.capture->startStream(config)) {
        streamStartError_ = error->localizedDescription();
        log::line("[Ably] SRT start error: " + error->message);
        return;
    }
    // Kept after a successful start as the base for live quality changes; while it is empty,
    // applyLiveQuality does nothing.
    liveConfig_ = std::make_unique<SRTConfig>(config);
    log::line("[Ably] SRT stream started -> " + config.streamKey + " fps=" + std::to_string(config.fps)
              + " hlg=" + (isHLGEnabled_ ? "true" : "false"));
}

// The kept config is dropped even if no stream runs, so a later quality change cannot build on an
// old one. The LAN output is stopped only along with a running stream.
void CameraAblyController::stopLiveStream()
{
    liveConfig_.reset();
    if (!deps_.capture || !deps_.capture->currentState().isStreaming) return;
    deps_.capture->stopStream();
    if (deps_.stopLANOutput) deps_.stopLANOutput();
}

// A recording freezes the preset. While streaming, the new one is stored only if the live change
// succeeds; otherwise it is stored at once and serves the next start.
void CameraAblyController::setStreamingQuality(StreamingQualityPreset quality)
{
    if (isRecording_ || quality == streamingQuality_) return;
    if (isStreaming_) return applyLiveQuality(quality);
    // A screen picked for one preset is picked again for the next.
    if (isScreenSource_ && deps_.screen) deps_.screen->stop();
    streamingQuality_ = quality;
    defaults_.set(streamQualityKey, rawValue(quality));
    publishCameraState(false);
}

// The kept config, the preset and the stored default change together, after updateStream has
// succeeded. A failure leaves all three at the values the stream was running with.
void CameraAblyController::applyLiveQuality(StreamingQualityPreset quality)
{
    if (!liveConfig_) return;
    const int fps = frameRateFor(quality);
    // A definite no keeps the stream at its present preset and publishes the state with a notice
    // set. Without the handler, or for a stream without HLG, the change goes ahead untested.
    if (liveConfig_->hlgEnabled && handlers.supportsHDRCapture
        && handlers.supportsHDRCapture(width(quality), height(quality), fps) == false) {
        hdrAvailabilityNotice_ = hdrUnavailableNotice(quality);
        publishCameraState(false);
        return;
    }
    const SRTConfig config = liveQualityConfig(*liveConfig_, quality, fps);
    // The camera change is passed in as a callback rather than made here, so that updateStream can
    // place it within its own steps and receives its error.
    const std::optional<Error> error = deps_.capture->updateStream(config, [this, quality, fps]() -> std::optional<Error> {
        // The camera follows the new size and rate; the screen as source sizes itself.
        if (isScreenSource_ || !handlers.onSetCaptureProfile) return std::nullopt;
        return handlers.onSetCaptureProfile(width(quality), height(quality), fps);
    });
    if (error) {
        streamStartError_ = error->localizedDescription();
        log::line("[Ably] live quality " + label(quality) + " failed: " + error->localizedDescription());
        return;
    }
    *liveConfig_ = config;
    hdrAvailabilityNotice_.reset();
    streamingQuality_ = quality;
    defaults_.set(streamQualityKey, rawValue(quality));
    log::line("[Ably] live quality -> " + label(quality) + " " + std::to_string(config.width) + "x"
              + std::to_string(config.height) + "@" + std::to_string(fps));
    publishCameraState(false);
}

// Serves to switch HDR off: a request to switch it on is ignored, since the flag is set by what
// the screen reports in setScreenSource.
void CameraAblyController::setHLGEnabled(bool enabled)
{
    if (enabled) return;
    // The stream's config took the flag over when it started, so changing it now would make the
    // published state disagree with what is being sent.
    if (isStreaming_ || isRecording_) {
        log::line("[Ably] ignoring setHLGEnabled while live or recording");
        return;
    }
    hdrAvailabilityNotice_.reset();
    if (isHLGEnabled_) {
        isHLGEnabled_ = false;
        log::line("[Ably] HDR transport disabled");
        publishCameraState(false);
    }
}

void CameraAblyController::setScreenSource(bool enabled)
{
    if (isStreaming_) return; // the source cannot change during a stream
    isScreenSource_ = enabled;
    if (deps_.screen) {
        std::weak_ptr<int> alive = alive_;
        // The screen may call back after the controller is gone, so the token is tested before a
        // member is touched.
        deps_.screen->route([this, alive](bool ready, bool hdr) {
            if (alive.expired()) return;
            isHLGEnabled_ = hdr;
            deps_.capture->setExternalScreenSource(isScreenSource_, ready);
            applyCurrentCaptureState();
        });
        if (!enabled) deps_.screen->stop();
    }
    // Until the screen reports through the route, the new source counts as not ready and not HDR,
    // whatever the previous one was.
    isHLGEnabled_ = false;
    deps_.capture->setExternalScreenSource(enabled, false);
    applyCurrentCaptureState();
}

// Flips the controller's copy of the mute flag, so the capture state is applied right after;
// without that a second press would send the same value again.
void CameraAblyController::toggleAudioMute()
{
    deps_.capture->setAudioMuted(!isAudioMuted_);
    applyCurrentCaptureState();
    publishCameraState(false);
}

} // namespace velmora
