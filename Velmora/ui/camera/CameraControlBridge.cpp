/*
 * Connects the messaging controller's handlers to the capture manager and answers its requests for
 * a snapshot of the camera. install() fills the handler table with lambdas: some drive the
 * manager, some only record a choice in state_, and those for controls a desktop camera lacks
 * either succeed without effect or return an error. state() then merges live values from the
 * controller, manager, model and device lists with what state_ remembers. Handlers that use the
 * bridge first check the alive_ token, as the controller can outlive it.
 */
#include "Velmora/ui/camera/CameraControlBridge.h"

#include "Velmora/capture/CameraDeviceCatalog.h"
#include "Velmora/capture/CameraError.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

// An unset value becomes JSON null rather than a missing key, so the snapshot keeps the same
// shape.
nlohmann::json orNull(const std::optional<std::int64_t>& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

// The handlers report success as no error, so a good result maps to none and a failed one to its
// error.
std::optional<Error> asOptional(const Result<void>& result)
{
    if (result) return std::nullopt;
    return result.error();
}

} // namespace

CameraControlBridge::CameraControlBridge(Objects objects) : o_(std::move(objects))
{
    // onSetPosition and state() dereference the provider without a check, so it is filled in here.
    if (!o_.provider) o_.provider = CaptureDeviceProvider::shared();
}

// The handlers stay in the controller's table; once alive_ goes with the members, their weak
// copies expire and bridge() returns null.
CameraControlBridge::~CameraControlBridge() = default;

void CameraControlBridge::install()
{
    CameraControlHandlers& h = o_.controller->handlers;
    CameraManager* manager = o_.cameraManager;
    std::weak_ptr<int> alive = alive_;
    // Every handler is a no-op (or reports nothing) once the screen that lent it is gone.
    auto bridge = [this, alive]() -> CameraControlBridge* { return alive.expired() ? nullptr : this; };

    // Recorded only, for getOutputType and state() to read back; the manager is not told.
    h.onSetOutputType = [bridge](CameraOutputType type) {
        if (auto* b = bridge()) b->state_.outputType = type;
    };
    h.onSetPosition = [bridge, manager](CaptureDevicePosition position, CameraControlHandlers::Completion done) {
        auto* b = bridge();
        // The completion is still called when the bridge is gone, so the caller is not left
        // waiting.
        if (!b) return done(std::nullopt);
        const std::string side = position == CaptureDevicePosition::front ? "front" : "back";
        // The first listed camera whose position word matches wins, so with two "back" cameras the
        // catalog's order decides. The return hands the completion to the switch and skips the one
        // below the loop.
        for (const CameraDeviceOption& option : CameraDeviceCatalog::options(*b->o_.provider))
            if (option.position == side)
                return manager->switchCamera(option.id, [done](Result<void> r) { done(asOptional(r)); });
        done(std::nullopt); // no camera on that side: nothing to switch
    };
    h.onSetCameraDevice = [manager](const std::string& id, CameraControlHandlers::Completion done) {
        manager->switchCamera(id, [done](Result<void> r) { done(asOptional(r)); });
    };
    h.onSetMicrophone = [manager](const std::string& id, CameraControlHandlers::Completion done) {
        manager->switchMicrophone(id, [done](Result<void> r) { done(asOptional(r)); });
    };
    // Neither zoom nor exposure bias reaches a desktop camera; both succeed and change nothing.
    h.onSetZoom = [](double) -> std::optional<Error> { return std::nullopt; };
    h.onSetExposureBias = [](float) -> std::optional<Error> { return std::nullopt; };
    // Kept for the snapshot; no capture call is made here.
    h.onSetFlash = [bridge](CameraFlashMode mode) {
        if (auto* b = bridge()) b->state_.flashMode = mode;
    };
    h.onSetLight = [bridge, manager](CameraLightMode mode) -> std::optional<Error> {
        // The torch is set before the mode is recorded, so a refusal leaves lightMode at the last
        // value that took effect.
        if (const Result<void> r = manager->setTorch(mode == CameraLightMode::on); !r) return r.error();
        if (auto* b = bridge()) b->state_.lightMode = mode;
        return std::nullopt;
    };
    // Unlike zoom and bias this reports an error, even for a request to go back to automatic, and
    // leaves state_.manualISO alone.
    h.onSetISO = [](std::optional<float>) -> std::optional<Error> { return CameraError::make(CameraError::Case::isoUnavailable).error(); };
    h.supportsHDRCapture = [manager](int width, int height, int fps) -> std::optional<bool> {
        // None means there is no active camera to ask about, which is different from false, a
        // camera that cannot do it.
        if (!manager->activeDevice()) return std::nullopt;
        const auto selection = manager->selectFormat(*manager->activeDevice(), width, height, fps, true);
        // selectFormat may settle for a near match, so size and rate are checked again: asked for
        // 1920x1080, a selection of 1280x720 gives false.
        return selection && selection->profile.width == width && selection->profile.height == height && selection->supportsTargetFPS;
    };
    CameraAblyController* controller = o_.controller;
    h.onSetCaptureProfile = [manager, controller](int width, int height, int fps) -> std::optional<Error> {
        // HLG is read from the controller at each call, so a change made after install() counts.
        const Result<void> applied = manager->applyCaptureProfile(width, height, fps, controller->isHLGEnabled());
        if (applied) return std::nullopt;
        // Most desktop cameras have no format of exactly the stream's size (many stop at 720p):
        // such a camera keeps the format it runs at and the encoder scales its pictures, rather
        // than the stream refusing to start.
        if (CameraError::caseOf(applied.error()) == CameraError::Case::noCompatibleCameraDevice) {
            log::line("[KIVO UI] the camera has no " + std::to_string(width) + "x" + std::to_string(height) +
                      " format; it keeps its own and the stream is scaled");
            return std::nullopt;
        }
        // Any other failure goes back to the caller; only the missing format is treated as
        // success.
        return applied.error();
    };
    h.onSetFrameRate = [bridge, manager](std::int32_t fps) -> std::optional<Error> {
        if (const Result<void> r = manager->setFrameRate(fps); !r) return r.error();
        // The rate the manager reports wins over the one asked for: a request for 60 with a
        // current profile at 30 records 30. Without a profile the request itself is kept.
        if (auto* b = bridge()) b->state_.frameRate = manager->currentCaptureProfile() ? manager->currentCaptureProfile()->fps : fps;
        return std::nullopt;
    };
    h.onSetShutter = [](std::optional<std::int64_t>) -> std::optional<Error> {
        return CameraError::make(CameraError::Case::shutterUnavailable).error();
    };
    h.onSetWhiteBalance = [](std::optional<std::int64_t>) -> std::optional<Error> {
        return CameraError::make(CameraError::Case::whiteBalanceUnavailable).error();
    };
    // Stores the choice and succeeds, but the snapshot's hdrMode does not follow it, since state()
    // takes that from the controller.
    h.onSetHDR = [bridge](CameraHDRMode mode) -> std::optional<Error> {
        if (auto* b = bridge()) b->state_.hdrMode = mode;
        return std::nullopt;
    };
    h.getOutputType = [bridge] {
        auto* b = bridge();
        return b ? b->state_.outputType : CameraOutputType::video;
    };
    h.getFrameRate = [bridge] {
        // 30 stands in once the bridge is gone; the braces widen the value to the 64-bit type the
        // handler returns.
        auto* b = bridge();
        return std::int64_t{b ? b->state_.frameRate : 30};
    };
    h.getCaptureSession = [manager] { return manager->captureSession(); };
    h.getCameraID = [manager] { return manager->currentCameraID(); };
    h.getPosition = [manager] { return std::optional(manager->currentPosition()); };
    // Fixed, and the same orientation that state() reports.
    h.getOrientation = [] { return std::optional(VideoOrientation::landscapeLeft); };
    h.getState = [bridge] {
        auto* b = bridge();
        return b ? b->state() : nlohmann::json::object();
    };
}

// Builds a new object on each call and lists the devices again, so cameras and microphones plugged
// in or removed since the last call show up if the provider knows of them.
nlohmann::json CameraControlBridge::state() const
{
    const CameraAblyController& c = *o_.controller;
    const CameraManager& m = *o_.cameraManager;
    CaptureDeviceProvider& provider = *o_.provider;
    nlohmann::json s = nlohmann::json::object();
    s["isCaptureReady"] = c.isCaptureReady();
    s["isRecording"] = c.isRecording();
    s["outputType"] = snapshotWord(state_.outputType);
    s["position"] = m.currentPosition() == CaptureDevicePosition::front ? "front" : "back";
    s["activeCameraId"] = CameraDeviceCatalog::canonicalCameraID(m.currentCameraID(), provider).value_or("");
    nlohmann::json cameras = nlohmann::json::array();
    for (const CameraDeviceOption& o : CameraDeviceCatalog::options(provider))
        cameras.push_back({{"id", o.id}, {"label", o.label}, {"position", o.position}, {"kind", o.kind}, {"hasFlash", o.hasFlash},
                           {"hasLight", o.hasTorch}});
    s["availableCameras"] = std::move(cameras);
    s["activeMicrophoneId"] = m.currentMicrophoneID().value_or("");
    nlohmann::json microphones = nlohmann::json::array();
    for (const MicrophoneDeviceOption& o : MicrophoneDeviceOption::available(provider))
        microphones.push_back({{"id", o.id}, {"label", o.label}, {"kind", o.kind}, {"isDefault", o.isDefault}});
    s["availableMicrophones"] = std::move(microphones);
    s["isAudioMuted"] = c.isAudioMuted();
    s["orientation"] = "landscapeLeft";
    s["zoomFactor"] = o_.model->zoomFactor();
    s["flashMode"] = snapshotWord(state_.flashMode);
    // This is the last mode the torch accepted, not a reading from the device.
    s["lightMode"] = snapshotWord(state_.lightMode);
    s["hdrMode"] = c.isHLGEnabled() ? "on" : "off"; // the stream's HDR, not the screen's choice
    s["isHLGEnabled"] = c.isHLGEnabled();
    s["isHDREnabled"] = c.isHLGEnabled();
    // PQ is looked at only when HLG is enabled: HLG off gives "h264-sdr" whatever usesScreenPQ()
    // says, HLG on without PQ gives "hevc-main10-hlg".
    s["videoCodec"] = !c.isHLGEnabled() ? "h264-sdr" : c.usesScreenPQ() ? "hevc-main10-pq" : "hevc-main10-hlg";
    // Mode and value come from the same optional, so they cannot disagree: 400 gives "manual" with
    // 400, unset gives "auto" with null. Shutter and white balance below follow the same rule.
    s["isoMode"] = state_.manualISO ? "manual" : "auto";
    s["iso"] = orNull(state_.manualISO);
    s["shutterMode"] = state_.manualShutterDenominator ? "manual" : "auto";
    s["shutterDenominator"] = orNull(state_.manualShutterDenominator);
    s["whiteBalanceMode"] = state_.manualWhiteBalanceKelvin ? "manual" : "auto";
    s["whiteBalanceKelvin"] = orNull(state_.manualWhiteBalanceKelvin);
    s["iris"] = "FIXED";
    s["tint"] = 0;
    // Streaming or recording locks the controls but leaves live adjustments open; a running
    // countdown locks both.
    s["controlsLocked"] = c.isStreaming() || c.isRecording() || c.recordingCountdownRemaining().has_value();
    s["liveAdjustmentsLocked"] = c.recordingCountdownRemaining().has_value();
    s["hasFlash"] = m.hasFlash();
    s["hasLight"] = m.hasTorch();
    // The remembered rate, the same one getFrameRate returns, so the two answers agree.
    s["frameRate"] = state_.frameRate;
    s["recordingTime"] = c.recordingTimeText();
    return s;
}

} // namespace velmora
