// The camera's live stream and its settings, driven without a messaging connection: start
// and its failures, the stored preset, the live change of quality, HDR transport and mute,
// the LAN output's state and stop, and the microphone's wave.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/calls/CallWaveSignal.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/media/StreamingVideoCodec.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "mediatypes/SampleBuffer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCaptureContext.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {
namespace {

using test::FakeCaptureContext;

// Tests call make() themselves instead of getting a controller from the constructor, so stored
// settings and the fake capture can be prepared first. The capture is handed over when make()
// runs, so a replaced one needs a new controller. The hardware and profile answers are read from
// the fixture at the time of the question and can change later.
class CameraAblyControllerStreamTest : public ::testing::Test {
protected:
    std::unique_ptr<CameraAblyController> make()
    {
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        d.mainExecutor = [](std::function<void()> work) { work(); };
        d.capture = capture;
        d.defaults = &defaults;
        d.keepAwake = keepAwake;
        // This and the other callbacks capture the fixture, so a controller must not outlive it.
        // The tests hold theirs in local variables.
        d.stopLANOutput = [this] { ++lanStops; };
        d.hardwareEncodesHEVC = [this](std::function<void(bool)> answer) {
            ++hardwareAsks;
            // The question is kept instead of answered, and the test calls it later with the
            // answer it wants.
            if (deferHardwareAnswer) pendingHardwareAnswers.push_back(std::move(answer));
            else answer(hardwareHEVC);
        };
        auto c = std::make_unique<CameraAblyController>(d);
        // The id becomes the key "publish:acme/cam-a/live" that the tests look for.
        c->setRedeemedStreamId(std::string("acme/cam-a/live"));
        c->handlers.getCaptureSession = [] { return nullptr; };
        // Records the request as text, such as "1280x720@30", before it answers, so a refused
        // profile is listed too.
        c->handlers.onSetCaptureProfile = [this](int w, int h, int fps) -> std::optional<Error> {
            profiles.push_back(std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps));
            return profileError;
        };
        return c;
    }

    TestClock clock;
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    // Replace it before make(), because an existing controller keeps the one it was given.
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    bool hardwareHEVC = true; // the machine's answer to "is there a hardware HEVC encoder"
    bool deferHardwareAnswer = false; // the answer comes later, as from the checking thread
    std::vector<std::function<void(bool)>> pendingHardwareAnswers;
    int hardwareAsks = 0;
    // What the keep-awake was asked, in order.
    struct RecordingKeepAwake final : KeepAwake {
        void begin(const std::string& reason) override { calls.push_back("begin " + reason); }
        void end() override { calls.push_back("end"); }
        // Begin and end go into one list, so tests can check their order and that none is
        // repeated.
        std::vector<std::string> calls;
    };
    // Shared with the controller, so the list can still be read after the controller is destroyed.
    std::shared_ptr<RecordingKeepAwake> keepAwake = std::make_shared<RecordingKeepAwake>();
    std::vector<std::string> profiles;
    // Stays in force for later requests until it is reset. Empty means the camera accepts the
    // profile.
    std::optional<Error> profileError;
    int lanStops = 0;
    test::LogCapture logs;
};

struct StoredPresetCase {
    const char* quality; // stored value, "" for none
    const char* codec;   // stored value, "" for none
    bool hardwareHEVC;
    // Empty means that no frame rate handler is installed, not a rate of zero.
    std::optional<int> cameraRate;
    int width, height, fps;
    StreamingVideoCodec videoCodec;
    // In microseconds: 600000 is 0.6 seconds and 200000 is 0.2 seconds.
    std::int64_t latencyMicros;
};

// Without a stored codec the stream is HEVC only where the machine encodes it in hardware:
// libx265 in software delivered a quarter of a 1080p30 camera's pictures. A stored choice
// holds either way; the mobile preset is HEVC whatever is stored.
TEST_F(CameraAblyControllerStreamTest, StartFollowsTheStoredPreset)
{
    // The mobile row holds a 60 fps camera to 30, while the other rows follow the camera's rate,
    // or take 60 without a handler. Stored values must match exactly: "4K" is no preset name and
    // gives the same size as nothing stored, and "H264" and "x265" count as no codec, so the
    // hardware answer decides between HEVC and H.264.
    const std::vector<StoredPresetCase> cases = {
        {"mobile", "h264", false, 60, 1280, 720, 30, StreamingVideoCodec::hevc, 600000},
        {"studio", "h264", true, 24, 3840, 2160, 24, StreamingVideoCodec::h264, 200000},
        {"4K", "", true, std::nullopt, 1920, 1080, 60, StreamingVideoCodec::hevc, 200000},
        {"", "H264", true, 50, 1920, 1080, 50, StreamingVideoCodec::hevc, 200000},
        {"", "", false, 30, 1920, 1080, 30, StreamingVideoCodec::h264, 200000},
        {"", "x265", false, 30, 1920, 1080, 30, StreamingVideoCodec::h264, 200000},
        {"", "hevc", false, 30, 1920, 1080, 30, StreamingVideoCodec::hevc, 200000},
    };
    for (const StoredPresetCase& c : cases) {
        SCOPED_TRACE(std::string(c.quality) + "/" + c.codec + (c.hardwareHEVC ? "/hardware" : "/software"));
        // The rows share one defaults store, so a row without a value has to remove the key, or it
        // would inherit the value of the row before.
        if (*c.quality) defaults.set(CameraAblyController::streamQualityKey, c.quality);
        else defaults.removeObject(CameraAblyController::streamQualityKey);
        if (*c.codec) defaults.set(CameraAblyController::streamCodecKey, c.codec);
        else defaults.removeObject(CameraAblyController::streamCodecKey);
        hardwareHEVC = c.hardwareHEVC;
        // Must come before make(), which passes the current fake on. A new one also starts with an
        // empty list of starts.
        capture = std::make_shared<FakeCaptureContext>();
        profiles.clear();
        auto controller = make();
        // Installed just for rows with a rate. The "4K" row has none and expects 60.
        if (c.cameraRate) controller->handlers.getFrameRate = [rate = *c.cameraRate] { return rate; };
        controller->toggleStreaming();
        ASSERT_EQ(capture->started.size(), 1u);
        const SRTConfig& config = capture->started[0];
        EXPECT_EQ(config.streamKey, "publish:acme/cam-a/live");
        EXPECT_EQ(config.width, c.width);
        EXPECT_EQ(config.height, c.height);
        EXPECT_EQ(config.fps, c.fps);
        EXPECT_EQ(config.videoCodec, c.videoCodec);
        EXPECT_EQ(config.latencyMicros, c.latencyMicros);
        // The camera is asked once, for the same size and rate as the stream, so the two cannot
        // differ.
        EXPECT_EQ(profiles, std::vector<std::string>{std::to_string(c.width) + "x" + std::to_string(c.height) + "@"
                                                     + std::to_string(c.fps)});
        EXPECT_TRUE(controller->isStreaming());
        ASSERT_NE(controller->liveConfig(), nullptr);
    }
}

// The machine's answer about hardware HEVC takes a device's start-up: a start without a stored
// codec goes on when it comes (nothing waits for it), later starts take the kept answer, and a
// stored codec never asks.
TEST_F(CameraAblyControllerStreamTest, AStartWithoutAStoredCodecGoesOnWhenTheMachineAnswers)
{
    // Asks is the number of hardware questions expected over the whole case, including the later
    // starts.
    struct Case {
        const char* name;
        const char* storedCodec; // "" for none
        bool hardware;
        bool stopMeanwhile;
        int asks;
        StreamingVideoCodec codec;
    };
    const Case cases[] = {
        {"hardware", "", true, false, 1, StreamingVideoCodec::hevc},
        {"software", "", false, false, 1, StreamingVideoCodec::h264},
        {"stopped while waiting", "", true, true, 1, StreamingVideoCodec::hevc},
        {"stored h264", "h264", true, false, 0, StreamingVideoCodec::h264},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.storedCodec) defaults.set(CameraAblyController::streamCodecKey, c.storedCodec);
        else defaults.removeObject(CameraAblyController::streamCodecKey);
        capture = std::make_shared<FakeCaptureContext>();
        deferHardwareAnswer = true;
        pendingHardwareAnswers.clear();
        // Reset because every pass makes a new controller, and the kept answer belongs to one
        // controller: the second case has to ask again although the first was answered.
        hardwareAsks = 0;
        auto controller = make();
        controller->toggleStreaming();
        EXPECT_EQ(hardwareAsks, c.asks);
        if (c.asks) {
            EXPECT_TRUE(capture->started.empty()) << "started before the machine answered";
            EXPECT_FALSE(controller->isStreaming());
            // The key stops a start that waits, as one under way.
            if (c.stopMeanwhile) controller->toggleStreaming();
            // Stopping neither withdraws the question nor adds another, so exactly one answer is
            // still due.
            ASSERT_EQ(pendingHardwareAnswers.size(), 1u);
            // In the stopped case this answer arrives too late for its start. It must not revive
            // that start, but it is still kept for the next one.
            pendingHardwareAnswers.front()(c.hardware);
            if (c.stopMeanwhile) {
                EXPECT_TRUE(capture->started.empty()) << "a stopped start went on";
                EXPECT_FALSE(controller->isStreaming());
                // Starts again after the stop. The kept answer serves at once, so the shared
                // checks below find one start, as in the other cases.
                controller->toggleStreaming();
            }
        }
        ASSERT_EQ(capture->started.size(), 1u);
        EXPECT_EQ(capture->started[0].videoCodec, c.codec);
        EXPECT_TRUE(controller->isStreaming()) << "the later start was not mirrored";
        EXPECT_EQ(controller->streamingVideoCodec(), c.codec);
        // The next start takes the kept answer at once.
        controller->toggleStreaming();
        // The toggle before this one stopped the stream, so this one is the second start.
        controller->toggleStreaming();
        // The number of questions has not grown: still 1 without a stored codec and 0 with one.
        EXPECT_EQ(hardwareAsks, c.asks);
        ASSERT_EQ(capture->started.size(), 2u);
        EXPECT_EQ(capture->started[1].videoCodec, c.codec);
    }
}

TEST_F(CameraAblyControllerStreamTest, StartFailuresLeaveTheStreamStopped)
{
    auto controller = make();
    // The message, the third value, is what reaches both the error text and the log.
    profileError = Error{"camera", 7, "That size is not available."};
    controller->toggleStreaming();
    EXPECT_EQ(controller->streamStartError(), "That size is not available.");
    EXPECT_TRUE(logs.contains("[Ably] cannot apply WIFI capture profile: That size is not available."));
    // The camera's profile is applied before the capture is started, so a refusal here leaves the
    // capture without a start.
    EXPECT_TRUE(capture->started.empty());

    profileError.reset();
    capture->state.isCaptureReady = false;
    controller->toggleStreaming();
    // The error text of the first attempt is gone too: a new start clears it even when it gets no
    // further than the readiness check.
    EXPECT_FALSE(controller->streamStartError()) << "not ready is no error to show";
    EXPECT_TRUE(logs.contains("[Ably] cannot startStream -- camera not ready"));
    // One attach after two attempts: the first was refused at the profile, before the attach. The
    // order is profile, attach, readiness, start.
    EXPECT_EQ(capture->attaches, 1) << "the context is synchronised before readiness is read";

    capture->state.isCaptureReady = true;
    // The third attempt passes the profile and the readiness check, so this error comes from the
    // capture's own start.
    capture->startError = Error{"srt", 1, "The media server refused the stream."};
    controller->toggleStreaming();
    EXPECT_EQ(controller->streamStartError(), "The media server refused the stream.");
    EXPECT_FALSE(controller->isStreaming());
    EXPECT_EQ(controller->liveConfig(), nullptr);
}

// A start the capture ignores (it stopped being ready before the start reached it) answers
// without an error: nothing is kept as the live configuration and no "started" is logged.
TEST_F(CameraAblyControllerStreamTest, AStartTheCaptureIgnoresIsNotReportedAsStarted)
{
    auto controller = make();
    // The fake takes the start and reports no error, yet does not stream. The lack of an error is
    // therefore not enough to call a start successful.
    capture->ignoreStarts = true;
    controller->toggleStreaming();
    ASSERT_EQ(capture->streamKeys.size(), 1u) << "the start reached the capture";
    EXPECT_FALSE(controller->isStreaming());
    EXPECT_EQ(controller->liveConfig(), nullptr);
    EXPECT_EQ(logs.count("[Ably] SRT stream started"), 0);
    EXPECT_TRUE(logs.contains("[Ably] SRT start ignored by the capture -> publish:acme/cam-a/live"));

    capture->ignoreStarts = false;
    // The ignored start leaves nothing behind that would make this press a stop.
    controller->toggleStreaming();
    EXPECT_TRUE(controller->isStreaming()) << "the next start goes through";
    EXPECT_NE(controller->liveConfig(), nullptr);
}

// The fault: Start waited for the contribution's start (connect, encoder) on the GUI thread.
// toggleStreaming returns while the start is under way; the stream, its configuration and its
// error text follow its report, and a second press meanwhile stops it.
TEST_F(CameraAblyControllerStreamTest, AStartThatReportsLaterIsMirroredWhenItReports)
{
    struct Case {
        const char* name;
        // What the start reports when it finally answers. Empty means success.
        std::optional<Error> error;
        bool stopMeanwhile;
    };
    const Case cases[] = {
        {"started", std::nullopt, false},
        {"refused", Error{"srt", 1, "The media server refused the stream."}, false},
        {"stopped while starting", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<FakeCaptureContext>();
        // Set before the toggle, so the fake keeps the start's report in a list until the test
        // runs it.
        capture->deferStarts = true;
        capture->startError = c.error;
        auto controller = make();
        controller->toggleStreaming();
        ASSERT_EQ(capture->deferredStarts.size(), 1u);
        EXPECT_FALSE(controller->isStreaming()) << "streaming before the start reported";
        if (c.stopMeanwhile) {
            // The controller is not streaming yet, but the press must count as a stop because a
            // start is under way. The fake then drops the waiting report and counts one stop.
            controller->toggleStreaming();
            EXPECT_TRUE(capture->deferredStarts.empty()) << "the start under way was not stopped";
            EXPECT_EQ(capture->stops, 1);
            EXPECT_FALSE(controller->isStreaming());
            EXPECT_EQ(controller->liveConfig(), nullptr);
            controller->toggleStreaming();
            EXPECT_EQ(capture->deferredStarts.size(), 1u) << "a new start after the stop";
            // The steps below run a report, and this case has already checked its own outcome.
            continue;
        }
        // Moved out of the list before it runs, so the running function does not depend on the
        // list, whatever the report causes there.
        auto report = std::move(capture->deferredStarts.front());
        capture->deferredStarts.clear();
        report();
        // Stream and live configuration go together: both present after a report without an error,
        // both absent after one with an error.
        EXPECT_EQ(controller->isStreaming(), !c.error);
        EXPECT_EQ(controller->liveConfig() != nullptr, !c.error);
        EXPECT_EQ(controller->streamStartError(), c.error ? std::optional<std::string>(c.error->message) : std::nullopt);
    }
}

TEST_F(CameraAblyControllerStreamTest, LiveQualityChangeReconfiguresTheRunningStream)
{
    auto controller = make();
    // A 60 fps camera makes the limit of the mobile preset visible: the update below has to say
    // 30.
    controller->handlers.getFrameRate = [] { return 60; };
    controller->toggleStreaming();
    ASSERT_TRUE(controller->isStreaming());
    // Drops the request made by the start, so the list compared below holds just the one from the
    // live change.
    profiles.clear();

    controller->setStreamingQuality(StreamingQualityPreset::mobile);
    // The change goes to the running stream as an update carrying the same stream key and codec.
    ASSERT_EQ(capture->updates.size(), 1u);
    const SRTConfig& updated = capture->updates[0];
    EXPECT_EQ(updated.width, 1280);
    EXPECT_EQ(updated.fps, 30);
    EXPECT_EQ(updated.streamKey, "publish:acme/cam-a/live");
    EXPECT_EQ(updated.videoCodec, StreamingVideoCodec::hevc) << "the running codec is kept";
    EXPECT_EQ(profiles, std::vector<std::string>{"1280x720@30"});
    EXPECT_EQ(controller->liveConfig()->width, 1280);
    EXPECT_EQ(controller->streamingQuality(), StreamingQualityPreset::mobile);
    EXPECT_EQ(defaults.stringForKey(CameraAblyController::streamQualityKey), "mobile");
    EXPECT_TRUE(logs.contains("[Ably] live quality -> MOBILE 1280x720@30"));

    // The camera cannot follow: the stream and the preset stay as they were.
    profileError = Error{"camera", 8, "4K is not available."};
    // The camera is asked before anything else changes. If the preset were stored first, a refusal
    // would leave 4K selected while the stream still ran at 1280.
    controller->setStreamingQuality(StreamingQualityPreset::studio);
    EXPECT_EQ(controller->streamStartError(), "4K is not available.");
    EXPECT_EQ(controller->liveConfig()->width, 1280);
    EXPECT_EQ(controller->streamingQuality(), StreamingQualityPreset::mobile);
    EXPECT_EQ(defaults.stringForKey(CameraAblyController::streamQualityKey), "mobile");
    EXPECT_TRUE(logs.contains("[Ably] live quality 4K failed: 4K is not available."));
}

TEST_F(CameraAblyControllerStreamTest, PresetIsLockedWhileRecording)
{
    auto controller = make();
    // Set in the fake alone; the controller reads it at the sync on the next line.
    capture->state.isRecording = true;
    controller->syncCaptureContext();
    controller->setStreamingQuality(StreamingQualityPreset::studio);
    // With nothing stored the preset is wifi. The refused change leaves the selection as it was
    // and writes nothing to the defaults.
    EXPECT_EQ(controller->streamingQuality(), StreamingQualityPreset::wifi);
    EXPECT_FALSE(defaults.stringForKey(CameraAblyController::streamQualityKey));

    capture->state.isRecording = false;
    controller->syncCaptureContext();
    controller->setStreamingQuality(StreamingQualityPreset::studio);
    EXPECT_EQ(defaults.stringForKey(CameraAblyController::streamQualityKey), "studio");
}

TEST_F(CameraAblyControllerStreamTest, HDRTransportOffIsRefusedWhileLive)
{
    auto controller = make();
    controller->toggleStreaming();
    // Refused during a stream, and the log line is the one sign of it.
    controller->setHLGEnabled(false);
    EXPECT_TRUE(logs.contains("[Ably] ignoring setHLGEnabled while live or recording"));
    controller->setHLGEnabled(true);
    // The count is still the 1 from the refused call, so switching on has not logged anything.
    EXPECT_EQ(logs.count("setHLGEnabled"), 1) << "switching on is never this operation's";
}

TEST_F(CameraAblyControllerStreamTest, MuteFollowsTheCapture)
{
    auto controller = make();
    controller->toggleAudioMute();
    // Checked on both sides: the toggle changes the capture, and the controller reports the
    // capture's state.
    EXPECT_TRUE(capture->state.isAudioMuted);
    EXPECT_TRUE(controller->isAudioMuted());
    controller->toggleAudioMute();
    EXPECT_FALSE(controller->isAudioMuted());
}

TEST_F(CameraAblyControllerStreamTest, CaptureContextUsesTheScreensCamera)
{
    auto controller = make();
    controller->syncCaptureContext();
    EXPECT_EQ(capture->attachedPosition, CaptureDevicePosition::back) << "no position handler: back";
    // The session is nil because the handler returns nullptr, and hasGetter is true because a
    // handler is set. The log tells a getter without a session from no getter.
    EXPECT_TRUE(logs.contains("[Ably] syncCaptureContext session=nil running=false hasGetter=true"));
    // Handlers are consulted at the sync, so one installed after the controller was built takes
    // effect the next time.
    controller->handlers.getPosition = [] { return CaptureDevicePosition::front; };
    controller->handlers.getCameraID = [] { return std::string("cam-7"); };
    controller->syncCaptureContext();
    EXPECT_EQ(capture->attachedPosition, CaptureDevicePosition::front);
    EXPECT_EQ(capture->attachedCameraID, "cam-7");
}

TEST_F(CameraAblyControllerStreamTest, StartedRecordingEndsTheCountdown)
{
    auto controller = make();
    // Recording begins with 3 still on the countdown, so it has to be cleared and not left to run
    // out.
    controller->setRecordingCountdownRemaining(3);
    capture->state.isRecording = true;
    controller->syncCaptureContext();
    EXPECT_FALSE(controller->recordingCountdownRemaining());
}

TEST_F(CameraAblyControllerStreamTest, AwakeExactlyWhileStreaming)
{
    auto controller = make();
    // Expected calls: this start gives the first begin, the sync with an unchanged state gives
    // nothing, the lost stream gives end, and the last toggle gives the second begin.
    controller->toggleStreaming();
    controller->syncCaptureContext(); // the same state again
    capture->state.isStreaming = false; // the contribution gave up by itself
    controller->syncCaptureContext();
    // The sync has told the controller that the stream is gone, so this press starts a new one
    // instead of stopping.
    controller->toggleStreaming();
    EXPECT_EQ(keepAwake->calls, (std::vector<std::string>{"begin Streaming a camera", "end", "begin Streaming a camera"}));
    // Destroyed while streaming, so the destructor must release the request. Otherwise the
    // computer would be kept awake with no stream.
    controller.reset();
    EXPECT_EQ(keepAwake->calls.back(), "end") << "a controller that goes away lets the computer sleep";
}

TEST_F(CameraAblyControllerStreamTest, StoredHDRFormat)
{
    // The stored text is matched by case: "hlg" and "log" give HLG, while "HLG" gives PQ, just as
    // no stored value does.
    const std::vector<std::pair<std::optional<std::string>, CameraAblyController::HDRFormat>> cases = {
        {"hlg", CameraAblyController::HDRFormat::hlg}, {"log", CameraAblyController::HDRFormat::hlg},
        {"pq", CameraAblyController::HDRFormat::pq},   {"PQ", CameraAblyController::HDRFormat::pq},
        {"HLG", CameraAblyController::HDRFormat::pq},  {std::nullopt, CameraAblyController::HDRFormat::pq},
    };
    for (const auto& [stored, format] : cases) {
        if (stored) defaults.set("hdrFormat", *stored);
        else defaults.removeObject("hdrFormat");
        EXPECT_EQ(CameraAblyController::loadHDRFormat(defaults), format) << stored.value_or("none");
    }
}

// The LAN output's state comes with the capture state; the LAN output stops with the live
// stream, and only when a stream was running.
TEST_F(CameraAblyControllerStreamTest, LANOutputStateAndStop)
{
    auto controller = make();
    EXPECT_FALSE(controller->isVelmoraAVEnabled()) << "never survives a restart";
    // The LAN state lies beside the capture state in the fake, not inside it. The controller picks
    // it up while it applies the capture state.
    capture->lan.isPublishing = true;
    capture->lan.watcherCount = 2;
    controller->applyCaptureState(capture->state);
    EXPECT_EQ(controller->velmoraAVState(), capture->lan);

    controller->toggleStreaming();
    ASSERT_TRUE(capture->state.isStreaming);
    EXPECT_EQ(lanStops, 0);
    // This press stops the stream, and the LAN output is stopped once along with it.
    controller->toggleStreaming();
    EXPECT_EQ(lanStops, 1);
    // Disconnecting also ends a stream, but none runs here, so the count must stay at 1.
    controller->disconnect();
    EXPECT_EQ(lanStops, 1) << "nothing was streaming";
}

// The microphone's buffers reach the controller's wave from the capture side; the
// controller unhooks it when it goes.
TEST_F(CameraAblyControllerStreamTest, MicrophoneFeedsTheSharedWave)
{
    auto controller = make();
    // The hook is in place as soon as the controller exists, with no stream started.
    ASSERT_TRUE(capture->audioWave);
    // Reduces the wave to its highest bar at the test clock's current time, so the checks do not
    // depend on which band the tone falls into.
    const auto loudest = [&] {
        const CallWaveSignal::Bands bars = controller->sharedWave()->snapshot(clock.now(), false, true);
        return *std::max_element(bars.begin(), bars.end());
    };
    EXPECT_EQ(loudest(), 0.0f) << "silence before any sound";

    AudioFormat format;
    format.sampleFormat = SampleFormat::f32;
    format.channels = 1;
    // 256 mono frames of 4 bytes each, 1024 bytes in all.
    PCMBuffer pcm = PCMBuffer::make(format, 256);
    for (int i = 0; i < 256; ++i) {
        // Two full cycles over the buffer with a peak of 0.9. At i = 32 the angle is a quarter
        // turn, so the sample is 0.9.
        const float v = 0.9f * static_cast<float>(std::sin(2.0 * M_PI * 2.0 * i / 256.0));
        // Copies the float's bytes to offset i * 4, the last one to 1020. Copying avoids treating
        // the byte storage as an array of floats, which would raise alignment and aliasing
        // questions.
        std::memcpy(pcm.data.data() + static_cast<std::size_t>(i) * 4, &v, 4);
    }
    // Called directly, as the capture side would do it. The samples are moved into the buffer, so
    // pcm is not to be used afterwards.
    capture->audioWave(*SampleBuffer::makeAudio(std::move(pcm), {}));
    EXPECT_GT(loudest(), 0.5f);

    // The fixture still holds the fake capture, so the hook can be examined after the controller
    // has gone. A hook left in place would feed a wave that no longer exists.
    controller.reset();
    EXPECT_FALSE(capture->audioWave) << "no buffer goes to a wave that is gone";
}

} // namespace
} // namespace velmora
