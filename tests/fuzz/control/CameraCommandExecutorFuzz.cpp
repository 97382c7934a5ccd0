// libFuzzer target: a camera command as a remote operator sends it ("camera:setZoom",
// "camera:setISO", ...), carried out through handlers that take every value, on a test clock
// so retries and waits run too. The input is a flags byte (what the camera is doing: recording,
// streaming, a countdown, its output type), the command's type up to a NUL byte, and the
// message's JSON data (the "value" is read from it).
//
// Checked: no fault on any value (numbers of any size, NaN, text); a frame rate handed on fits
// 32 bits, a zoom or exposure value is finite, and each command ends (no wait left behind).
#include "Velmora/control/CameraCommandExecutor.h"
#include "tests/support/clock/TestClock.h"
#include "tests/fuzz/FuzzSteps.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

using namespace velmora;

std::optional<Error> checkedFinite(double v)
{
    if (!std::isfinite(v)) std::abort();
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::silenceLogs();
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nul = rest.find('\0');
    const std::string type = rest.substr(0, nul);
    const auto payload =
        nul == std::string::npos ? nlohmann::json() : nlohmann::json::parse(rest.substr(nul + 1), nullptr, false);

    TestClock clock;
    std::deque<std::function<void()>> queue;
    bool recording = flags & 1;
    CameraOutputType output = (flags & 8) ? CameraOutputType::photo : CameraOutputType::video;
    CameraControlHandlers handlers;
    const auto complete = [](CameraControlHandlers::Completion done) { done(std::nullopt); };
    handlers.onSetOutputType = [&](CameraOutputType t) {
        if (!(flags & 16)) output = t; // else the switch never takes: the retries run out
    };
    handlers.onSetPosition = [&](CaptureDevicePosition, CameraControlHandlers::Completion done) { complete(done); };
    handlers.onSetCameraDevice = [&](const std::string&, CameraControlHandlers::Completion done) { complete(done); };
    handlers.onSetMicrophone = [&](const std::string&, CameraControlHandlers::Completion done) { complete(done); };
    handlers.onSetZoom = checkedFinite;
    handlers.onSetExposureBias = [](float v) { return checkedFinite(v); };
    handlers.onSetFlash = [](CameraFlashMode) {};
    handlers.onSetLight = [](CameraLightMode) { return std::optional<Error>(); };
    handlers.onSetISO = [](std::optional<float> v) { return v ? checkedFinite(*v) : std::nullopt; };
    handlers.onSetFrameRate = [](std::int32_t) { return std::optional<Error>(); };
    handlers.onSetShutter = [](std::optional<std::int64_t>) { return std::optional<Error>(); };
    handlers.onSetWhiteBalance = [](std::optional<std::int64_t>) { return std::optional<Error>(); };
    handlers.onSetHDR = [](CameraHDRMode) { return std::optional<Error>(); };
    handlers.getOutputType = [&] { return output; };
    handlers.getFrameRate = [] { return std::int64_t(30); };
    handlers.getState = [] { return nlohmann::json::object(); };
    handlers.getCaptureSession = [] { return std::shared_ptr<CaptureSession>(); };

    CameraCommandExecutor::Host host;
    host.isCaptureReady = [] { return true; };
    host.isRecording = [&] { return recording; };
    host.isStreaming = [&] { return (flags & 2) != 0; };
    host.isCountdownRunning = [&] { return (flags & 4) != 0; };
    host.clearCountdown = [&] { return (flags & 4) != 0; };
    host.syncCaptureContext = [] {};
    host.startRecording = [&] {
        if (!(flags & 32)) recording = true;
    };
    host.stopRecording = [&] {
        if (!(flags & 32)) recording = false;
    };
    host.setHLGEnabled = [](bool) {};
    host.setAudioMuted = [](bool) {};
    host.toggleAudioMute = [] {};
    host.startStream = [] {};
    host.stopLiveStream = [] {};
    host.schedulePublish = [] {};
    host.publishCameraState = [](bool) {};

    {
        CameraCommandExecutor executor(clock, [&](std::function<void()> work) { queue.push_back(std::move(work)); },
                                       handlers, host);
        executor.handleCameraCommand(type, payload);
        // Long enough for every retry and wait: 5 x 180 ms, then 12 x 150 ms.
        for (int step = 0; step < 40; ++step) {
            clock.advance(std::chrono::milliseconds(100));
            while (!queue.empty()) {
                auto work = std::move(queue.front());
                queue.pop_front();
                work();
            }
        }
        if (executor.isRecordingTransitionInFlight()) std::abort();
    }
    if (clock.pendingCount() != 0) std::abort();
    return 0;
}
