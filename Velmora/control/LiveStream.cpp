/*
 * Runs the camera's live stream: it picks quality, codec and frame rate, builds the SRT
 * configuration, starts and stops the capture pipeline through the host, and mirrors the result
 * into published state. A start may pause twice, for the hardware encoder answer and for the
 * pipeline's own start; starting_ blocks a second start meanwhile, and startRun_ tells a current
 * report from a stale one. config_ holds the configuration of the running stream and is the base
 * for quality changes while live. Callbacks that may come late test alive_ before touching the
 * object.
 */
#include "Velmora/control/LiveStream.h"

#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/control/ControlLease.h"
#include "Velmora/control/LiveStreamConfig.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/media/StreamingVideoCodec.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <utility>

namespace velmora {

// The other initialisers read host_, not the moved-from argument, so host_ has to stay declared
// ahead of them in the class. A missing or unknown stored quality falls back to wifi.
LiveStream::LiveStream(Host host)
    : host_(std::move(host)),
      hdrFormat_(loadHDRFormat(host_.defaults)),
      quality_(streamingQualityPresetFromRawValue(host_.defaults.stringForKey(streamQualityKey).value_or(""))
                   .value_or(StreamingQualityPreset::wifi)),
      videoCodec_(loadVideoCodec(host_.defaults)),
      transportPresence_(host_.transportPresenceKey, host_.makeTransportPresenceLink, host_.clock)
{
}

LiveStream::~LiveStream()
{
    // Whatever still streams after the session, the computer may sleep once the camera is gone.
    if (isHoldingAwake_ && host_.keepAwake) host_.keepAwake->end();
}

std::optional<StreamingVideoCodec> LiveStream::loadVideoCodec(const UserDefaults& defaults)
{
    const std::optional<std::string> stored = defaults.stringForKey(streamCodecKey);
    if (stored == "h264") return StreamingVideoCodec::h264;
    if (stored == "hevc") return StreamingVideoCodec::hevc;
    // No value means no usable choice is stored, which leaves the decision to videoCodec() and
    // makes start() ask about the hardware.
    return std::nullopt;
}

StreamingVideoCodec LiveStream::videoCodec() const
{
    if (videoCodec_) return *videoCodec_;
    // Until the hardware answer is known it counts as no, giving H.264.
    return hardwareEncodesHEVC_.value_or(false) ? StreamingVideoCodec::hevc : StreamingVideoCodec::h264;
}

LiveStream::HDRFormat LiveStream::loadHDRFormat(const UserDefaults& defaults)
{
    const std::optional<std::string> stored = defaults.stringForKey("hdrFormat");
    // A stored "log" is read as HLG; anything else, including nothing stored, is PQ.
    return stored == "hlg" || stored == "log" ? HDRFormat::hlg : HDRFormat::pq;
}

bool LiveStream::usesScreenPQ() const
{
    // PQ applies only to a screen source with HDR on. The host's own answer, when it supplies one,
    // takes precedence over the stored setting.
    if (!isHLGEnabled_ || !isScreenSource_) return false;
    return host_.screenHDRIsPQ ? host_.screenHDRIsPQ() : ScreenHDR::load(host_.defaults) == ScreenHDR::pq;
}

int LiveStream::frameRateFor(StreamingQualityPreset quality) const
{
    std::optional<int> camera;
    // The cast drops any fraction, so a rate of 29.97 would count as 29. Without a handler the
    // rate stays empty and streamFrameRate() gets no camera value.
    if (host_.handlers.getFrameRate) camera = static_cast<int>(host_.handlers.getFrameRate());
    return streamFrameRate(quality, isScreenSource_, camera);
}

std::string LiveStream::path() const
{
    const std::optional<std::string> path = liveStreamPath(host_.redeemedStreamId, host_.roomName);
    // Without a usable room or stream id this gives an empty string, where start() reports an
    // error instead.
    return path ? percentEncodedPath(*path) : std::string();
}

std::string LiveStream::whepURL() const
{
    const std::optional<std::string> streamPath = liveStreamPath(host_.redeemedStreamId, host_.roomName);
    return streamPath ? velmora::whepURL(AblyConfiguration::playbackHost(), *streamPath) : std::string();
}

void LiveStream::start(std::function<void()> onStarted)
{
    if (host_.isStreaming() || starting_) return;
    startError_.reset();
    const StreamingQualityPreset quality = quality_;
    const int fps = frameRateFor(quality);
    const std::optional<std::string> path = liveStreamPath(host_.redeemedStreamId, host_.roomName);
    if (!path) {
        // An empty room or stream id would publish to a path nobody reads.
        startError_ = noStreamPathError;
        log::line("[Ably] cannot startStream -- no room or stream id");
        return;
    }
    if (!videoCodec_ && !hardwareEncodesHEVC_ && host_.hardwareEncodesHEVC) {
        // The codec waits for the machine's answer (a device's start-up, asked on a thread of
        // its own at launch): this start goes on when it comes, the main thread never waits.
        const std::uint64_t run = ++startRun_;
        // Tells an answer given during the call from a later one. An immediate answer only fills
        // hardwareEncodesHEVC_ and this start carries on below; a later one has to call start()
        // again. It is shared because the callback can outlive this function.
        auto deferred = std::make_shared<bool>(false);
        host_.hardwareEncodesHEVC([this, alive = std::weak_ptr<int>(alive_), run, deferred,
                                   onStarted](bool hardware) mutable {
            if (alive.expired()) return;
            // The answer is kept even when this run has been stopped meanwhile, so the next start
            // need not ask again.
            hardwareEncodesHEVC_ = hardware;
            if (!*deferred || run != startRun_ || !starting_) return;
            // Cleared before start() is called again, which would otherwise return at its first
            // check. The original caller has long returned, so the state is applied and published
            // here.
            starting_ = false;
            start(std::move(onStarted));
            host_.applyCaptureState();
            host_.publishCameraState(true);
        });
        *deferred = true;
        if (!hardwareEncodesHEVC_) {
            starting_ = true;
            log::line("[Ably] stream start waits for the hardware encoder check");
            return;
        }
    }
    // The camera gets its size and rate before the pipeline starts, and a refused profile ends the
    // start with nothing to undo in the pipeline. A screen source skips this.
    if (!isScreenSource_ && host_.handlers.onSetCaptureProfile) {
        if (const std::optional<Error> error = host_.handlers.onSetCaptureProfile(width(quality), height(quality), fps)) {
            startError_ = error->localizedDescription();
            log::line("[Ably] cannot apply " + label(quality) + " capture profile: " + error->localizedDescription());
            return;
        }
    }
    host_.syncCaptureContext();
    if (!host_.isCaptureReady()) {
        log::line("[Ably] cannot startStream -- camera not ready");
        return;
    }
    StreamStart start;
    start.quality = quality;
    start.storedCodec = videoCodec();
    start.isScreenSource = isScreenSource_;
    start.isHLGEnabled = isHLGEnabled_;
    start.screenPQ = usesScreenPQ();
    if (host_.handlers.getFrameRate) start.cameraFrameRate = static_cast<int>(host_.handlers.getFrameRate());
    start.host = AblyConfiguration::ingestHost();
    start.streamPath = *path;
    SRTConfig config = streamStartConfig(start);
    // The host's adjustments go in before the configuration is copied into the callback, so
    // config_ later holds what was really started, and live quality changes build on it.
    if (host_.adjustStreamConfig) host_.adjustStreamConfig(config);
    // The contribution's start (first connect, encoder) runs off the main thread; its outcome
    // comes back here. A report that comes at once is mirrored by the caller, a later one
    // here.
    starting_ = true;
    const std::uint64_t run = ++startRun_;
    auto calledFromStart = std::make_shared<bool>(true);
    host_.capture->startStreamAsync(
        config, [this, alive = std::weak_ptr<int>(alive_), run, config, hlg = isHLGEnabled_, calledFromStart,
                 onStarted = std::move(onStarted)](std::optional<Error> error) {
            // A stop during the connection makes this report stale: if the start took run 5,
            // stop() moves startRun_ to 6 and the report for 5 is ignored.
            if (alive.expired() || run != startRun_) return;
            starting_ = false;
            if (error) {
                startError_ = error->localizedDescription();
                log::line("[Ably] SRT start error: " + error->message);
            } else if (!host_.capture->currentState().isStreaming) {
                // The capture answers a start it ignored (no longer ready, or a start of its
                // own under way) without an error: nothing was started, so nothing is kept.
                log::line("[Ably] SRT start ignored by the capture -> " + config.streamKey);
            } else {
                config_ = std::make_unique<SRTConfig>(config);
                log::line("[Ably] SRT stream started -> " + config.streamKey + " fps=" + std::to_string(config.fps)
                          + " hlg=" + (hlg ? "true" : "false"));
                // Called only for a stream that really started, and after config_ is set.
                if (onStarted) onStarted();
            }
            if (*calledFromStart) return;
            host_.applyCaptureState();
            host_.publishCameraState(true);
        });
    *calledFromStart = false;
}

void LiveStream::stop()
{
    config_.reset();
    // A start under way is ended too; its report is stale from now on.
    const bool wasStarting = std::exchange(starting_, false);
    // Raised only when a start was under way, so that its pending callbacks no longer match.
    if (wasStarting) ++startRun_;
    // While a start is connecting the pipeline may not yet report streaming, so wasStarting alone
    // is enough to go on and stop it.
    if (!host_.capture || (!wasStarting && !host_.capture->currentState().isStreaming)) return;
    host_.capture->stopStream();
    if (host_.stopLANOutput) host_.stopLANOutput();
}

void LiveStream::setQuality(StreamingQualityPreset quality)
{
    if (host_.isRecording() || quality == quality_) return;
    // While live, the new quality is kept and stored only if the running stream accepts it.
    if (host_.isStreaming()) return applyLiveQuality(quality);
    // A screen picked for one preset is picked again for the next.
    if (isScreenSource_ && host_.screen) host_.screen->stop();
    quality_ = quality;
    host_.defaults.set(streamQualityKey, rawValue(quality));
    host_.publishCameraState(false);
}

void LiveStream::applyLiveQuality(StreamingQualityPreset quality)
{
    if (!config_) return;
    const int fps = frameRateFor(quality);
    const CameraControlHandlers& handlers = host_.handlers;
    // This check comes before any change, so a refusal leaves the stream running at its old
    // quality with just a notice. Without the handler the update goes ahead unchecked.
    if (config_->hlgEnabled && handlers.supportsHDRCapture
        && handlers.supportsHDRCapture(width(quality), height(quality), fps) == false) {
        hdrAvailabilityNotice_ = hdrUnavailableNotice(quality);
        host_.publishCameraState(false);
        return;
    }
    const SRTConfig config = liveQualityConfig(*config_, quality, fps);
    // The camera change is handed over as a callback so that the pipeline can place it within its
    // own update; an error from it is returned to the pipeline.
    const std::optional<Error> error =
        host_.capture->updateStream(config, [this, &handlers, quality, fps]() -> std::optional<Error> {
            // The camera follows the new size and rate; the screen as source sizes itself.
            if (isScreenSource_ || !handlers.onSetCaptureProfile) return std::nullopt;
            return handlers.onSetCaptureProfile(width(quality), height(quality), fps);
        });
    // config_, quality_ and the stored preset are untouched on failure, so the next attempt starts
    // from the last configuration that was accepted.
    if (error) {
        startError_ = error->localizedDescription();
        log::line("[Ably] live quality " + label(quality) + " failed: " + error->localizedDescription());
        return;
    }
    *config_ = config;
    hdrAvailabilityNotice_.reset();
    quality_ = quality;
    host_.defaults.set(streamQualityKey, rawValue(quality));
    log::line("[Ably] live quality -> " + label(quality) + " " + std::to_string(config.width) + "x"
              + std::to_string(config.height) + "@" + std::to_string(fps));
    host_.publishCameraState(false);
}

void LiveStream::setHLGEnabled(bool enabled)
{
    // A request to enable is ignored; HDR is switched on by the screen's report in
    // setScreenSource().
    if (enabled) return;
    if (host_.isStreaming() || host_.isRecording()) {
        log::line("[Ably] ignoring setHLGEnabled while live or recording");
        return;
    }
    hdrAvailabilityNotice_.reset();
    if (isHLGEnabled_) {
        isHLGEnabled_ = false;
        log::line("[Ably] HDR transport disabled");
        host_.publishCameraState(false);
    }
}

void LiveStream::setScreenSource(bool enabled)
{
    if (host_.isStreaming()) return; // the source cannot change during a stream
    isScreenSource_ = enabled;
    if (host_.screen) {
        std::weak_ptr<int> alive = alive_;
        host_.screen->route([this, alive](bool ready, bool hdr) {
            if (alive.expired()) return;
            // Set before applyCaptureState(), so that the host sees the HDR flag that belongs to
            // this report. The source flag passed next is the current one, not the one from when
            // the route was set.
            isHLGEnabled_ = hdr;
            host_.capture->setExternalScreenSource(isScreenSource_, ready);
            host_.applyCaptureState();
        });
        if (!enabled) host_.screen->stop();
    }
    // A newly chosen source begins as not ready and without HDR, and later reports through the
    // route fill in both.
    isHLGEnabled_ = false;
    host_.capture->setExternalScreenSource(enabled, false);
    host_.applyCaptureState();
}

void LiveStream::updateKeepAwake()
{
    const bool streaming = host_.isStreaming();
    // Acts only on a change, so begin and end stay paired however often this is called. Without a
    // keepAwake the flag stays false, and the destructor has nothing to release.
    if (streaming == isHoldingAwake_ || !host_.keepAwake) return;
    isHoldingAwake_ = streaming;
    if (isHoldingAwake_) host_.keepAwake->begin("Streaming a camera");
    else host_.keepAwake->end();
}

void LiveStream::announceTransport()
{
    TransportPresenceEmitter::Update update;
    update.transportPath = host_.redeemedStreamId;
    update.streaming = host_.isStreaming();
    update.recording = host_.isRecording();
    update.displayName = AblyConfiguration::hostSlug();
    // The playback address is given only while streaming; otherwise the field keeps its default.
    // The whole update is rebuilt from current state on each call.
    if (update.streaming) update.playbackURL = whepURL();
    update.controlRoom = host_.roomName;
    update.controlSessionID = host_.lease.sessionID();
    update.controlClientID = host_.clientId;
    transportPresence_.update(update);
}

} // namespace velmora
