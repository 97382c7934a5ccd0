/*
 * Carries out remote camera commands by calling the camera screen's handlers or the host.
 * handleCameraCommand tries the capture and mode commands first, then the device commands, then
 * the settings. A command that runs to its end calls finish, which schedules a state publication;
 * a refused or unknown one schedules none. Mode and recording changes are requested and then
 * polled through timers held in waits_, each step handing its continuation to the next. Recording
 * changes share one in-flight flag, so a second cannot begin before the first has settled or run
 * out of checks.
 */
#include "Velmora/control/CameraCommandExecutor.h"

#include "Velmora/control/MessageValues.h"
#include "base/Format.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace velmora {
namespace {

// Points into the JSON value without copying, so the result lasts only as long as that value; null
// when the value is missing or not a string.
const std::string* stringValue(const nlohmann::json* value)
{
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

/// A boolean as it is; text true when it is one of `yes`.
std::optional<bool> flagValue(const nlohmann::json* value, std::initializer_list<const char*> yes)
{
    // A missing value or a number gives nullopt, which the callers take as nothing to set. Text
    // outside the list is a plain false: with "true", "on" and "hlg" as the list, "off" and
    // "maybe" both give false.
    if (value && value->is_boolean()) return value->get<bool>();
    const std::string* text = stringValue(value);
    if (!text) return std::nullopt;
    for (const char* word : yes)
        if (*text == word) return true;
    return false;
}

/// A single-precision number in its shortest decimal form, always with a fraction ("100.0").
std::string shortestFloat(float value)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // to_chars writes 100.0f as "100", which gets ".0" here; the letters in the search set leave
    // "1e+10", "inf" and "nan" as they are.
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

const char* word(CameraOutputType type) { return type == CameraOutputType::video ? "video" : "photo"; }

} // namespace

CameraCommandExecutor::CameraCommandExecutor(Clock& clock, Timer::Executor executor,
                                             const CameraControlHandlers& handlers, Host host)
    : clock_(clock), executor_(std::move(executor)), handlers_(handlers), host_(std::move(host))
{
}

void CameraCommandExecutor::after(Clock::Duration delay, std::function<void()> next)
{
    // Ids only grow, so each pending wait has its own key and its handler erases no entry but its
    // own. The erase comes before next, which may itself start another wait, as the polling loops
    // do.
    const std::uint64_t id = ++lastWait_;
    waits_[id] = std::make_unique<Timer>(clock_, executor_, delay, false, [this, id, next = std::move(next)] {
        // The timer's state outlives its own handler, so it may be released here.
        waits_.erase(id);
        next();
    });
}

// Wraps a continuation for a handler that may answer later. The continuation can hold a raw
// pointer to the executor, so the weak alive_ is tested first and a late answer after the
// executor's end does nothing.
CameraControlHandlers::Completion CameraCommandExecutor::completion(std::function<void()> next)
{
    std::weak_ptr<int> alive = alive_;
    return [alive, next = std::move(next)](const std::optional<Error>&) {
        // A handler's error is the camera screen's to show; the command ends the same way.
        if (!alive.expired()) next();
    };
}

void CameraCommandExecutor::handleCameraCommand(const std::string& type, const nlohmann::json& data)
{
    // getCaptureSession is not called here: its presence stands for the handlers being registered
    // at all. The other handlers are still tested one by one before use.
    if (!handlers_.getCaptureSession) {
        log::line("[Ably] camera closures not registered");
        return;
    }
    const nlohmann::json* value = valueAt(data, "value");
    const auto finish = [this] { host_.schedulePublish(); };

    if (type == "camera:capture") return primaryCapture(finish);
    // Recording has to wait in the continuation, because the mode switch may take several timer
    // rounds.
    if (type == "camera:startRecording")
        return applyOutputType(CameraOutputType::video, [this, finish] { setRecording(true, finish); });
    if (type == "camera:stopRecording") return setRecording(false, finish);
    if (type == "camera:setOutputType") {
        const std::string* text = stringValue(value);
        if (!text) return finish();
        // Remote operators only ever get the video mode: a photo request switches to video too.
        log::line(*text == "video" ? "[Ably] setOutputType -> video"
                                   : "[Ably] ignoring non-video outputType request: " + loggableText(*text));
        // The continuation may run after timer waits, when the message data can be gone, so it
        // captures finish and not the text pointer.
        return applyOutputType(CameraOutputType::video, [finish] {
            log::line("[Ably] PHONE APPLIED: outputType=video");
            finish();
        });
    }
    // Device commands get finish handed over because it may have to wait for a handler's answer.
    // True means only that the type was recognised, even if the command was then ignored.
    if (runDeviceCommand(type, value, finish)) return;
    switch (runSettingCommand(type, value)) {
    case Outcome::carriedOut: return finish();
    // The reason is already logged and nothing was changed, so there is no new state to publish.
    case Outcome::refused: return;
    case Outcome::unknown: break;
    }
    if (type == "camera:requestStatus") {
        log::line("[Ably] requestStatus");
        host_.publishCameraState(true);
        return;
    }
    log::line("[Ably] unknown command: " + loggableText(type));
}

// The commands that switch a device and wait for the camera screen to finish.
bool CameraCommandExecutor::runDeviceCommand(const std::string& type, const nlohmann::json* value,
                                             std::function<void()> finish)
{
    // Doubles as the type test and the log label. Foreign types return before the value is looked
    // at, so they reach runSettingCommand with finish not yet called.
    const char* name = nullptr;
    if (type == "camera:setPosition") name = "setPosition";
    else if (type == "camera:setCameraDevice") name = "setCameraDevice";
    else if (type == "camera:setMicrophoneDevice") name = "setMicrophoneDevice";
    else return false;

    const std::string* text = stringValue(value);
    if (!text) {
        finish();
        return true;
    }
    // During the countdown the switch is dropped without finish, unlike an unreadable value, which
    // ends through it.
    if (host_.isCountdownRunning()) {
        log::line(std::string("[Ably] ignoring ") + name + " during recording countdown");
        return true;
    }
    log::line(std::string("[Ably] ") + name + " -> " + loggableText(*text));
    // Syncing before finish lets the scheduled publication follow the refreshed capture context.
    // The command ends only when the handler calls this completion.
    auto then = completion([this, finish] {
        host_.syncCaptureContext();
        finish();
    });
    // Any text but "front" selects the back camera. If the matching handler is absent, the last
    // branch completes at once, so the command still syncs and publishes.
    if (type == "camera:setPosition" && handlers_.onSetPosition)
        handlers_.onSetPosition(*text == "front" ? CaptureDevicePosition::front : CaptureDevicePosition::back, then);
    else if (type == "camera:setCameraDevice" && handlers_.onSetCameraDevice)
        handlers_.onSetCameraDevice(*text, then);
    else if (type == "camera:setMicrophoneDevice" && handlers_.onSetMicrophone)
        handlers_.onSetMicrophone(*text, then);
    else
        then(std::nullopt);
    return true;
}

// The commands that set one value at once. Errors of the handlers are dropped: the camera's
// published state shows what took effect.
CameraCommandExecutor::Outcome CameraCommandExecutor::runSettingCommand(const std::string& type, const nlohmann::json* value)
{
    // Refused is for a readable value that the camera's present state forbids; an unreadable value
    // sets nothing but counts as carriedOut and so still publishes. Values are tested first:
    // during the countdown an unreadable ISO is carriedOut, a readable one refused.
    const auto refuse = [](const char* line) {
        log::line(line);
        return Outcome::refused;
    };
    const bool countdown = host_.isCountdownRunning();
    const std::string* text = stringValue(value);

    if (type == "camera:setZoom" || type == "camera:setExposureBias") {
        if (!value || !value->is_number()) return Outcome::carriedOut;
        const double number = value->get<double>();
        const bool zoom = type == "camera:setZoom";
        log::line(std::string(zoom ? "[Ably] setZoom -> " : "[Ably] setExposureBias -> ") + shortestDecimal(number));
        if (zoom && handlers_.onSetZoom) (void)handlers_.onSetZoom(number);
        // The bias handler takes a float, so it is called only when singlePrecision yields one;
        // the request is logged and published either way.
        if (!zoom && handlers_.onSetExposureBias)
            if (const std::optional<float> bias = singlePrecision(number)) (void)handlers_.onSetExposureBias(*bias);
        return Outcome::carriedOut;
    }
    if (type == "camera:setFlash") {
        if (!text) return Outcome::carriedOut;
        // Without getOutputType the mode counts as not photo, so the flash command is refused.
        const bool photo = handlers_.getOutputType && handlers_.getOutputType() == CameraOutputType::photo;
        if (!photo || host_.isRecording()) return refuse("[Ably] ignoring setFlash while unavailable");
        log::line("[Ably] setFlash -> " + loggableText(*text));
        if (handlers_.onSetFlash)
            handlers_.onSetFlash(*text == "on"     ? CameraFlashMode::on
                                 : *text == "auto" ? CameraFlashMode::autoMode
                                                   : CameraFlashMode::off);
        return Outcome::carriedOut;
    }
    if (type == "camera:setLight") {
        if (!text) return Outcome::carriedOut;
        if (host_.isRecording()) return refuse("[Ably] ignoring setLight while recording");
        log::line("[Ably] setLight -> " + loggableText(*text));
        if (handlers_.onSetLight) (void)handlers_.onSetLight(*text == "on" ? CameraLightMode::on : CameraLightMode::off);
        return Outcome::carriedOut;
    }
    if (type == "camera:setISO") {
        const std::optional<AutoOr<float>> iso = commandFloatValue(value);
        if (!iso) return Outcome::carriedOut;
        if (countdown) return refuse("[Ably] ignoring setISO during recording countdown");
        log::line("[Ably] setISO -> " + (iso->automatic ? std::string("auto") : shortestFloat(iso->value)));
        // An empty optional is how the handler is told to go back to automatic.
        if (handlers_.onSetISO)
            (void)handlers_.onSetISO(iso->automatic ? std::nullopt : std::optional<float>(iso->value));
        return Outcome::carriedOut;
    }
    if (type == "camera:setFrameRate") {
        const std::optional<std::int64_t> fps = commandIntValue(value);
        // A rate beyond 32 bits names no frame rate any camera has: treated as unreadable.
        if (!fps || *fps < std::numeric_limits<std::int32_t>::min() || *fps > std::numeric_limits<std::int32_t>::max())
            return Outcome::carriedOut;
        if (host_.isStreaming() || host_.isRecording() || countdown)
            return refuse("[Ably] ignoring setFrameRate while live");
        log::line("[Ably] setFrameRate -> " + std::to_string(*fps));
        // The range test above keeps this cast from altering the number: 2147483648, one past the
        // 32-bit maximum, has already returned without reaching the handler.
        if (handlers_.onSetFrameRate) (void)handlers_.onSetFrameRate(static_cast<std::int32_t>(*fps));
        return Outcome::carriedOut;
    }
    if (type == "camera:setShutter" || type == "camera:setWhiteBalance") {
        const bool shutter = type == "camera:setShutter";
        const std::optional<AutoOr<std::int64_t>> setting = commandIntOrAutoValue(value);
        if (!setting) return Outcome::carriedOut;
        if (countdown)
            return refuse(shutter ? "[Ably] ignoring setShutter during recording countdown"
                                  : "[Ably] ignoring setWhiteBalance during recording countdown");
        // A shutter value of 50 is logged as "50" and a white balance of 5600 as "5600K";
        // automatic shows no unit.
        const std::string shown = setting->automatic ? std::string("auto")
                                                     : std::to_string(setting->value) + (shutter ? "" : "K");
        log::line(std::string(shutter ? "[Ably] setShutter -> " : "[Ably] setWhiteBalance -> ") + shown);
        const std::optional<std::int64_t> argument =
            setting->automatic ? std::nullopt : std::optional<std::int64_t>(setting->value);
        const auto& handler = shutter ? handlers_.onSetShutter : handlers_.onSetWhiteBalance;
        if (handler) (void)handler(argument);
        return Outcome::carriedOut;
    }
    if (type == "camera:setHDR") {
        if (!text) return Outcome::carriedOut;
        if (host_.isStreaming() || host_.isRecording())
            return refuse("[Ably] ignoring setHDR while live or recording");
        log::line("[Ably] setHDR -> " + loggableText(*text));
        const bool on = *text == "on" || *text == "hlg";
        // The host's flag is set whether or not an HDR handler is registered; setHLG below sets
        // this flag alone.
        host_.setHLGEnabled(on);
        if (handlers_.onSetHDR) (void)handlers_.onSetHDR(on ? CameraHDRMode::on : CameraHDRMode::off);
        return Outcome::carriedOut;
    }
    if (type == "camera:setHLG") {
        const std::optional<bool> flag = flagValue(value, {"true", "on", "hlg"});
        if (!flag) return Outcome::carriedOut;
        log::line(std::string("[Ably] setHLG -> ") + (*flag ? "true" : "false"));
        host_.setHLGEnabled(*flag);
        return Outcome::carriedOut;
    }
    if (type == "camera:setAudioMuted") {
        const std::optional<bool> flag = flagValue(value, {"true", "muted", "on"});
        if (!flag) return Outcome::carriedOut;
        log::line(std::string("[Ably] setAudioMuted -> ") + (*flag ? "true" : "false"));
        host_.setAudioMuted(*flag);
        return Outcome::carriedOut;
    }
    if (type == "camera:toggleAudioMute") {
        log::line("[Ably] toggleAudioMute");
        host_.toggleAudioMute();
        return Outcome::carriedOut;
    }
    // Counts as carriedOut once the host call returns; unlike recording, the stream's state is not
    // polled here.
    if (type == "camera:startStream") {
        log::line("[Ably] startStream");
        host_.startStream();
        return Outcome::carriedOut;
    }
    if (type == "camera:stopStream") {
        log::line("[Ably] stopStream");
        host_.stopLiveStream();
        return Outcome::carriedOut;
    }
    return Outcome::unknown;
}

void CameraCommandExecutor::applyOutputType(CameraOutputType type, std::function<void()> done)
{
    // Already in the wanted mode: done runs before this call returns, with no handler call and no
    // wait.
    if (handlers_.getOutputType && handlers_.getOutputType() == type) return done();
    attemptOutputType(type, 1, std::move(done));
}

void CameraCommandExecutor::attemptOutputType(CameraOutputType type, int attempt, std::function<void()> done)
{
    log::line(std::string("[Ably] switching to ") + word(type) + " mode (attempt " + std::to_string(attempt) + ")");
    if (handlers_.onSetOutputType) handlers_.onSetOutputType(type);
    // The switch is confirmed by reading the mode back after outputTypeWait. Without getOutputType
    // no attempt can be confirmed, so all of them run.
    after(outputTypeWait, [this, type, attempt, done = std::move(done)]() mutable {
        if (handlers_.getOutputType && handlers_.getOutputType() == type) {
            log::line("[Ably] setOutputType succeeded on attempt " + std::to_string(attempt));
            return done();
        }
        // Failure calls done as well, so the caller's next step follows either way. Attempts count
        // from 1: with a limit of 3 the handler would be asked three times, each followed by one
        // wait.
        if (attempt == outputTypeAttempts) {
            log::line(std::string("[Ably] setOutputType to ") + word(type) + " failed after retries");
            return done();
        }
        attemptOutputType(type, attempt + 1, std::move(done));
    });
}

void CameraCommandExecutor::setRecording(bool start, std::function<void()> done)
{
    const std::string name = start ? "startRecording" : "stopRecording";
    // Refreshes the capture context first, because the readiness and recording tests below depend
    // on it.
    host_.syncCaptureContext();
    if (!host_.isCaptureReady()) {
        log::line("[Ably] " + name + " ignored -- camera not ready");
        return done();
    }
    if (host_.isRecording() == start) {
        log::line("[Ably] " + name + " ignored -- already in desired state");
        return done();
    }
    // A second start gets this far while the first is settling: isRecording() is still false and
    // so differs from the wanted true.
    if (isRecordingTransitionInFlight_) {
        log::line("[Ably] " + name + " ignored -- recording transition already in flight");
        return done();
    }
    // Raised before the host is asked and lowered only in the callback below. That callback must
    // run on failure too, or later recording changes would stay blocked.
    isRecordingTransitionInFlight_ = true;
    if (start) host_.startRecording();
    else host_.stopRecording();
    waitForRecording(start, [this, start, name, done = std::move(done)](bool settled) {
        // Only a start clears the countdown, settled or not, and the state is published here only
        // when clearCountdown returns true.
        if (start && host_.clearCountdown()) host_.publishCameraState(false);
        log::line("[Ably] " + name + (settled ? " succeeded" : " failed to settle"));
        // Lowered before done, so that the continuation may begin another recording change.
        isRecordingTransitionInFlight_ = false;
        done();
    });
}

void CameraCommandExecutor::waitForRecording(bool wanted, std::function<void(bool settled)> done)
{
    checkRecording(wanted, 1, std::move(done));
}

// One check after each wait; the capture state reaches the controller in between.
void CameraCommandExecutor::checkRecording(bool wanted, int check, std::function<void(bool settled)> done)
{
    // Check n comes after n waits, so even an immediate change is noticed one recordingWait later.
    // With a limit of 3, a change seen at the second check ends after two waits, and a third miss
    // reports false.
    after(recordingWait, [this, wanted, check, done = std::move(done)]() mutable {
        if (host_.isRecording() == wanted) return done(true);
        if (check == recordingChecks) return done(false);
        checkRecording(wanted, check + 1, std::move(done));
    });
}

void CameraCommandExecutor::primaryCapture(std::function<void()> done)
{
    // Readiness is tested before the mode switch, so a camera that is not ready is not put through
    // its retries.
    host_.syncCaptureContext();
    if (!host_.isCaptureReady()) {
        log::line("[Ably] primaryCapture ignored -- camera not ready");
        return done();
    }
    applyOutputType(CameraOutputType::video, [this, done = std::move(done)]() mutable {
        // Start or stop is decided only here, since recording may have changed during the waits of
        // the mode switch. setRecording then repeats the sync and its own tests for that choice.
        const bool recording = host_.isRecording();
        log::line(std::string("[Ably] primaryCapture -> ") + (recording ? "stopRecording" : "startRecording"));
        setRecording(!recording, std::move(done));
    });
}

} // namespace velmora
