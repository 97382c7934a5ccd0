/*
 * Runs remote camera commands through the executor and checks what they do to the camera screen
 * and the host. A command is first held against the camera's situation, then its value is read,
 * then a handler is called, and a debounced publish closes it. Switching the output type and
 * starting or stopping a recording take longer: they are checked again at fixed intervals, which
 * the tests step through to the millisecond. Device switches end when the screen calls their
 * completion.
 */
#include "Velmora/control/CameraCommandExecutor.h"

#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Two overloads turn handler arguments into the text kept in calls. A position other than front
// reads "back", and a missing number reads "auto".
std::string text(CaptureDevicePosition p) { return p == CaptureDevicePosition::front ? "front" : "back"; }
std::string text(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "auto"; }

// An executor over a camera screen whose handlers write each call into `calls`, and a host
// whose flags the test sets. Waits run on the test clock; work posted runs at once.
class CameraCommandExecutorTest : public ::testing::Test {
protected:
    // The member initialisers have already built the executor when this body runs. It works with
    // the handlers filled in here, so it reads them at each command and keeps no early copy.
    CameraCommandExecutorTest()
    {
        // What counts is that this function is set, not the null session it returns. A test that
        // clears it takes the camera screen away.
        handlers.getCaptureSession = [] { return nullptr; };
        handlers.onSetOutputType = [this](CameraOutputType t) {
            calls.push_back(t == CameraOutputType::video ? "outputType video" : "outputType photo");
            // With outputTypeFollows off, the request is recorded but the screen stays in its old
            // mode, which forces the executor to try again.
            if (outputTypeFollows) outputType = t;
        };
        handlers.getOutputType = [this] { return outputType; };
        handlers.onSetPosition = [this](CaptureDevicePosition p, CameraControlHandlers::Completion done) {
            calls.push_back("position " + text(p));
            // The completion is kept, not called, so a position change stays under way until the
            // test finishes it. The camera and microphone handlers below answer at once.
            pending = std::move(done);
        };
        handlers.onSetCameraDevice = [this](const std::string& id, CameraControlHandlers::Completion done) {
            calls.push_back("camera " + id);
            // Fails each time, so the command table shows that a failed camera switch is still
            // followed by a sync and a publish.
            done(Error{"test", 1, "no such camera"});
        };
        handlers.onSetMicrophone = [this](const std::string& id, CameraControlHandlers::Completion done) {
            calls.push_back("microphone " + id);
            done(std::nullopt);
        };
        handlers.onSetZoom = [this](double z) {
            // std::to_string writes six decimals, so a zoom of 2 is recorded as "zoom 2.000000",
            // while the log line shows 2.0.
            calls.push_back("zoom " + std::to_string(z));
            return std::nullopt;
        };
        handlers.onSetExposureBias = [this](float b) {
            calls.push_back("bias " + std::to_string(b));
            return std::nullopt;
        };
        handlers.onSetFlash = [this](CameraFlashMode m) {
            calls.push_back(std::string("flash ") + (m == CameraFlashMode::on ? "on" : m == CameraFlashMode::off ? "off" : "auto"));
        };
        handlers.onSetLight = [this](CameraLightMode m) -> std::optional<Error> {
            calls.push_back(std::string("light ") + (m == CameraLightMode::on ? "on" : "off"));
            return Error{"test", 2, "no torch"};
        };
        handlers.onSetISO = [this](std::optional<float> iso) {
            calls.push_back("iso " + (iso ? std::to_string(static_cast<int>(*iso)) : std::string("auto")));
            return std::nullopt;
        };
        handlers.onSetFrameRate = [this](std::int32_t fps) {
            calls.push_back("fps " + std::to_string(fps));
            return std::nullopt;
        };
        handlers.onSetShutter = [this](std::optional<std::int64_t> v) {
            calls.push_back("shutter " + text(v));
            return std::nullopt;
        };
        handlers.onSetWhiteBalance = [this](std::optional<std::int64_t> v) {
            calls.push_back("whiteBalance " + text(v));
            return std::nullopt;
        };
        handlers.onSetHDR = [this](CameraHDRMode m) {
            calls.push_back(std::string("hdr ") + (m == CameraHDRMode::on ? "on" : "off"));
            return std::nullopt;
        };
    }

    // Runs during member initialisation, before the constructor's body. The functions hold just
    // this and read the flags when called, so a test can change a flag at any moment.
    CameraCommandExecutor::Host host()
    {
        CameraCommandExecutor::Host h;
        h.isCaptureReady = [this] { return captureReady; };
        h.isRecording = [this] { return recording; };
        h.isStreaming = [this] { return streaming; };
        h.isCountdownRunning = [this] { return countdown; };
        // Tells whether a countdown was running and ends it in the same step.
        h.clearCountdown = [this] {
            const bool was = countdown;
            countdown = false;
            return was;
        };
        h.syncCaptureContext = [this] { calls.push_back("sync"); };
        h.startRecording = [this] {
            calls.push_back("startRecording");
            // With recordingFollows off, the start or stop is recorded but the state never
            // changes, so the executor's checks run out.
            if (recordingFollows) recording = true;
        };
        h.stopRecording = [this] {
            calls.push_back("stopRecording");
            if (recordingFollows) recording = false;
        };
        h.setHLGEnabled = [this](bool on) { calls.push_back(std::string("hlg ") + (on ? "true" : "false")); };
        h.setAudioMuted = [this](bool on) { calls.push_back(std::string("muted ") + (on ? "true" : "false")); };
        h.toggleAudioMute = [this] { calls.push_back("toggleMute"); };
        h.startStream = [this] { calls.push_back("startStream"); };
        h.stopLiveStream = [this] { calls.push_back("stopLiveStream"); };
        // Publishes are counted apart from calls, so the lists compared in the tests hold handler
        // and host calls without them.
        h.schedulePublish = [this] { ++scheduled; };
        h.publishCameraState = [this](bool force) { calls.push_back(force ? "publish forced" : "publish"); };
        return h;
    }

    // Without a value the data has no value key at all, which is not the same as a null value.
    void run(const std::string& type, std::optional<json> value = std::nullopt)
    {
        json data = {{"type", type}};
        if (value) data["value"] = *value;
        executor.handleCameraCommand(type, data);
    }

    TestClock clock;
    test::LogCapture logs;
    CameraControlHandlers handlers;
    std::vector<std::string> calls;
    CameraControlHandlers::Completion pending;
    CameraOutputType outputType = CameraOutputType::video;
    bool outputTypeFollows = true;
    bool captureReady = true, recording = false, streaming = false, countdown = false;
    bool recordingFollows = true;
    int scheduled = 0;
    // Declared after the handlers and flags because its initialiser uses them. Being a pointer, it
    // lets a test destroy the executor early; the reference below must not be used after that.
    std::unique_ptr<CameraCommandExecutor> owned =
        std::make_unique<CameraCommandExecutor>(clock, [](std::function<void()> w) { w(); }, handlers, host());
    CameraCommandExecutor& executor = *owned;
};

// One row of the command table: the command sent, the exact calls it must cause in order, and its
// one log line.
struct CommandCase {
    const char* name;
    const char* type;
    std::optional<json> value;
    std::vector<std::string> calls;
    const char* logLine; // "" for none
};

// What each command does with its value: the handler it reaches, with what, and its log line.
TEST_F(CameraCommandExecutorTest, CommandsReachTheirHandlers)
{
    // An unreadable value reaches no handler and logs nothing, yet still publishes. The frame rate
    // 4294967326 is 2^32 + 30, so cutting it to 32 bits would wrongly give 30. An exposure bias of
    // -1e300 is a valid double but no float, so it is logged and goes no further. A line break in
    // a peer's text reaches the handler unchanged but becomes a space in the log, so one command
    // cannot write two lines.
    const std::vector<CommandCase> cases = {
        {"position front", "camera:setPosition", "front", {"position front", "sync"}, "[Ably] setPosition -> front"},
        {"position is compared exactly", "camera:setPosition", "FRONT", {"position back", "sync"}, "[Ably] setPosition -> FRONT"},
        {"camera error dropped, context synced", "camera:setCameraDevice", "cam-2", {"camera cam-2", "sync"},
         "[Ably] setCameraDevice -> cam-2"},
        {"peer text logged on one line", "camera:setCameraDevice", "cam\n[Ably] forged", {"camera cam\n[Ably] forged", "sync"},
         "[Ably] setCameraDevice -> cam [Ably] forged"},
        {"microphone", "camera:setMicrophoneDevice", "mic-1", {"microphone mic-1", "sync"},
         "[Ably] setMicrophoneDevice -> mic-1"},
        {"zoom shortest double", "camera:setZoom", 2, {"zoom 2.000000"}, "[Ably] setZoom -> 2.0"},
        {"zoom as text is unusable", "camera:setZoom", "2", {}, ""},
        {"exposure bias", "camera:setExposureBias", -0.5, {"bias -0.500000"}, "[Ably] setExposureBias -> -0.5"},
        {"exposure bias beyond the float range reaches no handler", "camera:setExposureBias", -1e300, {},
         "[Ably] setExposureBias -> -1e+300"},
        {"light error dropped", "camera:setLight", "on", {"light on"}, "[Ably] setLight -> on"},
        {"light anything else is off", "camera:setLight", "On", {"light off"}, "[Ably] setLight -> On"},
        {"iso number", "camera:setISO", 100, {"iso 100"}, "[Ably] setISO -> 100.0"},
        {"iso auto", "camera:setISO", " Auto ", {"iso auto"}, "[Ably] setISO -> auto"},
        {"iso unreadable", "camera:setISO", "fast", {}, ""},
        {"frame rate number truncated", "camera:setFrameRate", 30.5, {"fps 30"}, "[Ably] setFrameRate -> 30"},
        {"frame rate fractional text unreadable", "camera:setFrameRate", "30.5", {}, ""},
        {"frame rate beyond 32 bits unreadable", "camera:setFrameRate", 4294967326.0, {}, ""},
        {"shutter auto in mixed case", "camera:setShutter", " aUtO ", {"shutter auto"}, "[Ably] setShutter -> auto"},
        {"shutter integer", "camera:setShutter", "120", {"shutter 120"}, "[Ably] setShutter -> 120"},
        {"white balance kelvin", "camera:setWhiteBalance", 5600, {"whiteBalance 5600"}, "[Ably] setWhiteBalance -> 5600K"},
        {"hdr hlg", "camera:setHDR", "hlg", {"hlg true", "hdr on"}, "[Ably] setHDR -> hlg"},
        {"hdr other text off", "camera:setHDR", "pq", {"hlg false", "hdr off"}, "[Ably] setHDR -> pq"},
        {"hlg boolean", "camera:setHLG", false, {"hlg false"}, "[Ably] setHLG -> false"},
        {"hlg text", "camera:setHLG", "on", {"hlg true"}, "[Ably] setHLG -> true"},
        {"hlg number unusable", "camera:setHLG", 1, {}, ""},
        {"mute text", "camera:setAudioMuted", "muted", {"muted true"}, "[Ably] setAudioMuted -> true"},
        {"mute other text", "camera:setAudioMuted", "yes", {"muted false"}, "[Ably] setAudioMuted -> false"},
        {"toggle mute", "camera:toggleAudioMute", std::nullopt, {"toggleMute"}, "[Ably] toggleAudioMute"},
        {"start stream", "camera:startStream", std::nullopt, {"startStream"}, "[Ably] startStream"},
        {"stop stream", "camera:stopStream", std::nullopt, {"stopLiveStream"}, "[Ably] stopStream"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        scheduled = 0;
        // A capture for each row lets the whole list of lines be compared, so an extra line fails
        // as surely as a missing one.
        test::LogCapture caseLogs;
        run(c.type, c.value);
        // Finishes a position change, the one command here that waits for the screen. The exchange
        // empties pending before the completion runs, so the next row does not find a used one.
        if (pending) std::exchange(pending, nullptr)(std::nullopt);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(caseLogs.lines(), std::string(c.logLine).empty() ? std::vector<std::string>{}
                                                                   : std::vector<std::string>{c.logLine});
        EXPECT_EQ(scheduled, 1) << "every command ends with a debounced publish";
    }
}

// One row of the refusal table: the command, the situation it arrives in, and the line that
// explains the refusal.
struct RefusalCase {
    const char* type;
    json value;
    bool countdown, recording, streaming;
    CameraOutputType outputType;
    const char* logLine;
};

// Commands refused by the camera's situation: one log line, no handler, no publish.
TEST_F(CameraCommandExecutorTest, RefusalsOnlyLog)
{
    const auto video = CameraOutputType::video;
    // Flash is refused in video mode even when the camera is idle, and in photo mode while
    // recording. The frame rate is refused when streaming, recording or counting down, all with
    // the same "while live" text.
    const std::vector<RefusalCase> cases = {
        {"camera:setPosition", "front", true, false, false, video, "[Ably] ignoring setPosition during recording countdown"},
        {"camera:setCameraDevice", "c", true, false, false, video, "[Ably] ignoring setCameraDevice during recording countdown"},
        {"camera:setMicrophoneDevice", "m", true, false, false, video,
         "[Ably] ignoring setMicrophoneDevice during recording countdown"},
        {"camera:setFlash", "on", false, false, false, video, "[Ably] ignoring setFlash while unavailable"},
        {"camera:setFlash", "on", false, true, false, CameraOutputType::photo, "[Ably] ignoring setFlash while unavailable"},
        {"camera:setLight", "on", false, true, false, video, "[Ably] ignoring setLight while recording"},
        {"camera:setISO", 100, true, false, false, video, "[Ably] ignoring setISO during recording countdown"},
        {"camera:setFrameRate", 30, false, false, true, video, "[Ably] ignoring setFrameRate while live"},
        {"camera:setFrameRate", 30, false, true, false, video, "[Ably] ignoring setFrameRate while live"},
        {"camera:setFrameRate", 30, true, false, false, video, "[Ably] ignoring setFrameRate while live"},
        {"camera:setShutter", "auto", true, false, false, video, "[Ably] ignoring setShutter during recording countdown"},
        {"camera:setWhiteBalance", 5600, true, false, false, video,
         "[Ably] ignoring setWhiteBalance during recording countdown"},
        {"camera:setHDR", "on", false, false, true, video, "[Ably] ignoring setHDR while live or recording"},
        {"camera:setHDR", "on", false, true, false, video, "[Ably] ignoring setHDR while live or recording"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.logLine);
        calls.clear();
        scheduled = 0;
        // All four parts of the situation are set for every row, so nothing carries over from the
        // row before.
        countdown = c.countdown;
        recording = c.recording;
        streaming = c.streaming;
        outputType = c.outputType;
        test::LogCapture caseLogs;
        run(c.type, c.value);
        // An empty list also means no sync: a refused command leaves the capture context as it
        // was.
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(caseLogs.lines(), std::vector<std::string>{c.logLine});
        EXPECT_EQ(scheduled, 0);
    }
}

TEST_F(CameraCommandExecutorTest, FlashNeedsPhotoMode)
{
    outputType = CameraOutputType::photo;
    run("camera:setFlash", "auto");
    // "torch" is not a known flash mode, and unknown text turns the flash off instead of being
    // refused.
    run("camera:setFlash", "torch");
    EXPECT_EQ(calls, (std::vector<std::string>{"flash auto", "flash off"}));
}

TEST_F(CameraCommandExecutorTest, WithoutTheCameraScreenNothingIsCarriedOut)
{
    // Clearing this one function is enough to stop every command, a status request included. Each
    // attempt logs a line and publishes nothing.
    handlers.getCaptureSession = nullptr;
    for (const char* type : {"camera:requestStatus", "camera:setZoom", "camera:startStream"}) run(type, 2);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(scheduled, 0);
    EXPECT_EQ(logs.count("[Ably] camera closures not registered"), 3);
}

TEST_F(CameraCommandExecutorTest, StatusAndUnknownCommands)
{
    run("camera:requestStatus");
    EXPECT_EQ(calls, std::vector<std::string>{"publish forced"});
    EXPECT_EQ(scheduled, 0) << "a status request publishes once, forced, and schedules nothing";
    // The carriage return is logged as a space, which is why the expected text ends in one.
    run("camera:dance\r");
    EXPECT_TRUE(logs.contains("[Ably] unknown command: camera:dance "));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CameraCommandExecutorTest, DeviceSwitchEndsWhenTheScreenIsDone)
{
    run("camera:setPosition", "back");
    EXPECT_EQ(calls, std::vector<std::string>{"position back"});
    EXPECT_EQ(scheduled, 0) << "waits for the switch";
    ASSERT_TRUE(pending);
    // The error is dropped: a failed switch is followed by the same sync and publish as a good
    // one, so the controller sees the state the camera really has.
    pending(Error{"test", 3, "busy"});
    EXPECT_EQ(calls, (std::vector<std::string>{"position back", "sync"}));
    EXPECT_EQ(scheduled, 1);
}

TEST_F(CameraCommandExecutorTest, LateCompletionAfterTheExecutorIsGoneDoesNothing)
{
    run("camera:setPosition", "front");
    ASSERT_TRUE(pending);
    // The completion is still held by the screen when the executor goes. Calling it afterwards
    // must neither touch the destroyed object nor add a sync or a publish.
    owned.reset();
    pending(std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"position front"});
    EXPECT_EQ(scheduled, 0);
}

TEST_F(CameraCommandExecutorTest, OutputTypeRetriesFiveTimes180MsApart)
{
    outputTypeFollows = false;
    outputType = CameraOutputType::photo;
    bool done = false;
    executor.applyOutputType(CameraOutputType::video, [&] { done = true; });
    // The first attempt is made at once and the others at 180, 360, 540 and 720 ms, so five calls
    // are in the list at 899 ms. The last attempt also gets its full wait, which puts the end at
    // 900 ms.
    clock.advance(milliseconds(180 * 5 - 1));
    EXPECT_FALSE(done);
    EXPECT_EQ(calls.size(), 5u);
    clock.advance(milliseconds(1));
    // The callback runs after a failure as well, so work that waits for the switch is not left
    // hanging.
    EXPECT_TRUE(done);
    EXPECT_EQ(calls, std::vector<std::string>(5, "outputType video"));
    EXPECT_EQ(logs.count("[Ably] setOutputType to video failed after retries"), 1);
    EXPECT_TRUE(logs.contains("[Ably] switching to video mode (attempt 5)"));
    // Giving up must leave no timer on the clock.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(CameraCommandExecutorTest, OutputTypeStopsWhenTheScreenFollows)
{
    outputType = CameraOutputType::photo;
    run("camera:setOutputType", "photo");
    EXPECT_TRUE(logs.contains("[Ably] ignoring non-video outputType request: photo"));
    EXPECT_EQ(scheduled, 0);
    // The screen has switched at once, but the executor looks at the result after one wait of 180
    // ms. Until then nothing is published.
    clock.advance(milliseconds(180));
    EXPECT_EQ(outputType, CameraOutputType::video) << "a photo request still switches to video";
    EXPECT_TRUE(logs.contains("[Ably] setOutputType succeeded on attempt 1"));
    EXPECT_TRUE(logs.contains("[Ably] PHONE APPLIED: outputType=video"));
    EXPECT_EQ(scheduled, 1);

    // Already in video mode: nothing to switch, no wait.
    calls.clear();
    run("camera:setOutputType", "video");
    EXPECT_TRUE(calls.empty());
    // The second publish comes without moving the clock, since no switch was needed.
    EXPECT_EQ(scheduled, 2);
}

TEST_F(CameraCommandExecutorTest, RecordingSettlesOrGivesUpAfterTwelveChecks)
{
    // A running countdown does not block a recording command, unlike the device and exposure
    // settings.
    countdown = true;
    run("camera:startRecording");
    EXPECT_EQ(calls, (std::vector<std::string>{"sync", "startRecording"}));
    EXPECT_TRUE(executor.isRecordingTransitionInFlight());
    // The fake host starts recording at once, but the executor first checks after 150 ms. Until
    // that check the transition counts as in flight.
    clock.advance(milliseconds(150));
    EXPECT_TRUE(logs.contains("[Ably] startRecording succeeded"));
    EXPECT_FALSE(countdown) << "a started recording ends the countdown";
    EXPECT_EQ(calls.back(), "publish");
    EXPECT_EQ(scheduled, 1);
    EXPECT_FALSE(executor.isRecordingTransitionInFlight());

    recordingFollows = false;
    run("camera:stopRecording");
    // Twelve checks 150 ms apart end at 1800 ms. One millisecond earlier the stop must still be
    // waiting.
    clock.advance(milliseconds(150 * 12 - 1));
    EXPECT_FALSE(logs.contains("[Ably] stopRecording failed to settle"));
    // A second command while the first is under way is refused.
    run("camera:stopRecording");
    EXPECT_TRUE(logs.contains("[Ably] stopRecording ignored -- recording transition already in flight"));
    clock.advance(milliseconds(1));
    EXPECT_TRUE(logs.contains("[Ably] stopRecording failed to settle"));
    EXPECT_FALSE(executor.isRecordingTransitionInFlight()) << "released all the same";
    // One publish came from the start. The refused second stop and the first stop that gave up add
    // one each, so a refusal of this kind publishes too.
    EXPECT_EQ(scheduled, 3);
}

TEST_F(CameraCommandExecutorTest, RecordingRefusals)
{
    captureReady = false;
    run("camera:stopRecording");
    EXPECT_TRUE(logs.contains("[Ably] stopRecording ignored -- camera not ready"));
    captureReady = true;
    // Nothing is being recorded, so a stop has nothing to do. It is answered without starting a
    // transition or calling the host's stop.
    run("camera:stopRecording");
    EXPECT_TRUE(logs.contains("[Ably] stopRecording ignored -- already in desired state"));
    // The context is synced before the command is judged, so both refusals leave a sync in the
    // list, and each one publishes.
    EXPECT_EQ(calls, (std::vector<std::string>{"sync", "sync"}));
    EXPECT_EQ(scheduled, 2);
}

TEST_F(CameraCommandExecutorTest, CaptureTogglesRecordingInVideoMode)
{
    outputType = CameraOutputType::photo;
    run("camera:capture");
    // From photo mode, capture first switches to video and waits 180 ms for that. Only then does
    // it choose between start and stop from the recording flag, and the recording needs 150 ms
    // more to settle.
    clock.advance(milliseconds(180));
    EXPECT_TRUE(logs.contains("[Ably] primaryCapture -> startRecording"));
    clock.advance(milliseconds(150));
    EXPECT_TRUE(recording);
    run("camera:capture");
    // Already in video mode, the second press goes straight to the recording step, so its line is
    // there before the clock moves.
    EXPECT_TRUE(logs.contains("[Ably] primaryCapture -> stopRecording"));
    clock.advance(milliseconds(150));
    EXPECT_FALSE(recording);
    // One publish for each press: the switch of mode inside the first press does not add its own.
    EXPECT_EQ(scheduled, 2);

    captureReady = false;
    run("camera:capture");
    EXPECT_TRUE(logs.contains("[Ably] primaryCapture ignored -- camera not ready"));
}

} // namespace
} // namespace velmora
