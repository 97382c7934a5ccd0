#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/platform/NotificationCenter.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/capture/FakeCaptureNeighbours.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <sys/stat.h>

namespace velmora {
namespace {

using namespace velmora::testing;
using F = FakeCaptureDeviceProvider;

SampleBufferRef picture(std::int64_t n)
{
    return SampleBuffer::makeImage(PixelBuffer::create(32, 16, PixelFormat::nv12VideoRange),
                                   {MediaTime{1, 30}, MediaTime{n, 30}, MediaTime::invalid()});
}

SampleBufferRef sound(std::int64_t n)
{
    return SampleBuffer::makeAudio(PCMBuffer::make({}, 480), {MediaTime{480, 48000}, MediaTime{n * 480, 48000}, MediaTime::invalid()});
}

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log::setSink([this](log::Stream, std::string_view line) {
            std::lock_guard lock(logMutex);
            lines.emplace_back(line);
        });
        provider = std::make_shared<F>();
        provider->discovered = {F::camera("cam", "Cam", CaptureDevicePosition::front, CaptureDeviceType::externalCamera),
                                F::microphone("mic", "Mic")};
        session = makeSession();
        contribution = std::make_shared<FakeContribution>();
        lan = std::make_shared<FakeLANOutput>();
        sink = std::make_shared<FakeRecordingSink>();
        privacy = std::make_shared<FakePrivacy>();
        CameraCaptureCoordinator::Dependencies d;
        d.contribution = contribution;
        d.lanOutput = lan;
        d.privacy = privacy;
        d.clock = &clock;
        d.makeRecorder = [this](const CaptureRecorder::Configuration& c) {
            recorder = std::make_shared<FakeRecorder>(c);
            return recorder;
        };
        coordinator = CameraCaptureCoordinator::make(d);
        coordinator->onStateChange = [this](CameraCaptureCoordinator::State s) { states.push_back(s); };
        coordinator->onRecordingFinished = [this](Result<std::filesystem::path> r) { finished.push_back(r); };
        coordinator->setRecordingSink(sink);
        notificationToken = NotificationCenter::defaultCenter().addObserver(
            CameraCaptureCoordinator::configurationDidChangeNotification, [this](const void*) { ++notifications; });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(notificationToken);
        coordinator.reset();
        session.reset();
        MainQueue::drain();
        log::setSink({});
    }
    std::shared_ptr<CaptureSession> makeSession()
    {
        auto s = CaptureSession::make(provider);
        s->addInput(*CaptureDeviceInput::make(*provider, provider->discovered[0]));
        s->addInput(*CaptureDeviceInput::make(*provider, provider->discovered[1]));
        s->startRunning();
        return s;
    }
    /// Pushes one picture and one sound through the session and waits until the fan-out ran.
    void pushBoth(std::int64_t n = 1)
    {
        ASSERT_TRUE(provider->push("cam", picture(n)));
        ASSERT_TRUE(provider->push("mic", sound(n)));
        coordinator->captureQueue().sync([] {});
    }
    bool logged(const std::string& text)
    {
        std::lock_guard lock(logMutex);
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    }
    std::size_t count(const std::string& text)
    {
        std::lock_guard lock(logMutex);
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    }

    TestClock clock;
    std::shared_ptr<F> provider;
    std::shared_ptr<CaptureSession> session;
    std::shared_ptr<FakeContribution> contribution;
    std::shared_ptr<FakeLANOutput> lan;
    std::shared_ptr<FakeRecorder> recorder;
    std::shared_ptr<FakeRecordingSink> sink;
    std::shared_ptr<FakePrivacy> privacy;
    std::shared_ptr<CameraCaptureCoordinator> coordinator;
    std::vector<CameraCaptureCoordinator::State> states;
    std::vector<Result<std::filesystem::path>> finished;
    NotificationCenter::Token notificationToken = 0;
    int notifications = 0;
    std::mutex logMutex;
    std::vector<std::string> lines;
};

TEST_F(CoordinatorTest, RoutingOfEachBuffer)
{
    struct Case {
        const char* name;
        bool muted, talkback, duplexInput, cameraOn, screen, lanRunning;
        // expectations
        bool srtVideoIsCamera, srtVideoIsBlack, srtAudio, srtMuted, lanGets, recorderGets, sinkAudio, wave;
    } cases[] = {
        {"plain", false, false, false, true, false, false, true, false, true, false, false, true, true, true},
        {"user mute", true, false, false, true, false, true, true, false, true, true, true, true, false, true},
        {"talkback hold", false, true, false, true, false, true, true, false, true, true, true, true, false, true},
        {"call owns the microphone", false, false, true, true, false, true, true, false, false, false, true, true, true, true},
        {"camera hidden in a call", false, false, false, false, false, true, false, true, true, false, true, true, true, true},
        {"screen source replaces the camera", false, false, false, true, true, true, false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->attach(session, CaptureDevicePosition::front, "cam");
        coordinator->setAudioMuted(c.muted);
        coordinator->setTalkbackMicrophoneHeld(c.talkback);
        coordinator->setDuplexInput(c.duplexInput);
        coordinator->setDuplexCameraEnabled(c.cameraOn);
        coordinator->setExternalScreenSource(c.screen, true);
        lan->running = c.lanRunning;
        int waves = 0;
        coordinator->onAudioWave = [&](const SampleBufferRef&) { ++waves; };
        contribution->video.clear();
        contribution->audio.clear();
        lan->video.clear();
        lan->audio.clear();
        recorder->video.clear();
        recorder->audio.clear();
        sink->video.clear();
        sink->audio.clear();

        pushBoth();

        ASSERT_EQ(contribution->video.size(), (c.srtVideoIsCamera || c.srtVideoIsBlack) ? 1u : 0u);
        if (c.srtVideoIsCamera) {
            EXPECT_NE(contribution->video[0].buffer->imageBuffer(), privacy->black);
        }
        if (c.srtVideoIsBlack) {
            EXPECT_EQ(contribution->video[0].buffer->imageBuffer(), privacy->black);
            EXPECT_EQ(contribution->video[0].buffer->presentationTimeStamp(), (MediaTime{1, 30}));
        }
        ASSERT_EQ(contribution->audio.size(), c.srtAudio ? 1u : 0u);
        if (c.srtAudio) {
            EXPECT_EQ(contribution->audio[0].muted, c.srtMuted);
        }
        // The LAN output, the recorder and the sink always see the real camera.
        EXPECT_EQ(lan->video.size(), c.lanGets ? 1u : 0u);
        EXPECT_EQ(lan->audio.size(), c.lanGets ? 1u : 0u);
        if (c.lanGets) {
            EXPECT_NE(lan->video[0].first, privacy->black);
            EXPECT_EQ(lan->audio[0].muted, c.muted || c.talkback);
        }
        EXPECT_EQ(recorder->video.size(), c.recorderGets ? 1u : 0u);
        ASSERT_EQ(recorder->audio.size(), c.recorderGets ? 1u : 0u);
        if (c.recorderGets) {
            EXPECT_EQ(recorder->audio[0].muted, c.muted || c.talkback);
        }
        EXPECT_EQ(sink->video.size(), c.recorderGets ? 1u : 0u);
        EXPECT_EQ(sink->audio.size(), c.sinkAudio ? 1u : 0u);
        EXPECT_EQ(waves, c.wave ? 1 : 0);
        coordinator->setExternalScreenSource(false, false);
    }
    MainQueue::drain();
    // The published mute is the user's only, never the talkback hold.
    ASSERT_FALSE(states.empty());
    coordinator->setAudioMuted(false);
    coordinator->setTalkbackMicrophoneHeld(true);
    EXPECT_FALSE(coordinator->currentState().isAudioMuted);
    EXPECT_TRUE(coordinator->outgoingAudioMuted());
}

// The fault: hiding the call camera (and handing the microphone to a call) waited on the
// capture queue, which can be busy for long with the contribution; SharedSession::adopt made
// that wait on the GUI thread. The setters now return while the queue is held, and each
// picture is still sent as the camera state was when it arrived: the order of settings and
// pictures is kept.
TEST_F(CoordinatorTest, CameraAndMicrophoneSwitchesDoNotWaitForTheCaptureQueue)
{
    enum class Op { cameraOff, cameraOn, frame, microphoneToCall };
    using enum Op;
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<bool> black; // per picture pushed, in order: sent as the privacy picture
        bool srtAudio;           // the microphone still goes to the contribution afterwards
    } cases[] = {
        {"hidden before the picture", {cameraOff, frame}, {true}, true},
        {"a picture before the switch keeps the camera", {frame, cameraOff, frame}, {false, true}, true},
        {"hidden then shown again", {cameraOff, cameraOn, frame}, {false}, true},
        {"shown again between pictures", {cameraOff, frame, cameraOn, frame}, {true, false}, true},
        {"microphone handed to the call", {microphoneToCall, frame}, {false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->attach(session, CaptureDevicePosition::front, "cam");
        coordinator->setDuplexInput(false);
        coordinator->setDuplexCameraEnabled(true);
        coordinator->captureQueue().sync([] {});
        {
            std::lock_guard lock(contribution->mutex);
            contribution->video.clear();
            contribution->audio.clear();
        }

        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        coordinator->captureQueue().async([released] { released.wait(); });
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            std::int64_t n = 0;
            for (const Op op : c.ops) {
                if (op == cameraOff || op == cameraOn) coordinator->setDuplexCameraEnabled(op == cameraOn);
                else if (op == microphoneToCall) coordinator->setDuplexInput(true);
                else provider->push("cam", picture(++n));
            }
            returned = true;
        });
        const bool returnedWhileHeld = test::waitUntil([&] { return returned.load(); });
        EXPECT_TRUE(returnedWhileHeld) << "a switch waited for the held capture queue";
        {
            std::lock_guard lock(contribution->mutex);
            EXPECT_TRUE(contribution->video.empty());
        }
        release.set_value();
        caller.join();
        ASSERT_TRUE(provider->push("mic", sound(1)));
        coordinator->captureQueue().sync([] {});

        std::lock_guard lock(contribution->mutex);
        ASSERT_EQ(contribution->video.size(), c.black.size());
        for (std::size_t i = 0; i < c.black.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(contribution->video[i].buffer->imageBuffer() == privacy->black, c.black[i]);
            EXPECT_EQ(contribution->video[i].buffer->presentationTimeStamp(), (MediaTime{std::int64_t(i) + 1, 30}));
        }
        EXPECT_EQ(contribution->audio.size(), c.srtAudio ? 1u : 0u);
    }
    coordinator->setDuplexInput(false);
    coordinator->setDuplexCameraEnabled(true);
    MainQueue::drain();
}

// The fault: the stream's start waited for the contribution's first connect and encoder on
// the caller's thread, the GUI thread. startStreamAsync returns while the contribution still
// starts; the stream counts as running only once it reports success, a second start meanwhile
// does nothing, and a stop before the report ends the start and turns its report into an error.
// The second fault: a contribution whose queued start ran after the stop stayed live on the
// server while the screen showed the stream stopped; a late success is undone unless a newer
// start owns the contribution.
TEST_F(CoordinatorTest, AnAsyncStartReportsLaterAndAStopMeanwhileEndsIt)
{
    struct Case {
        const char* name;
        bool stopMeanwhile;
        bool restartMeanwhile; // after the stop, another start before the first reports
        std::optional<Error> contributionError;
        bool streams;
        std::optional<int> reportedCode; // none: success
    };
    const Case cases[] = {
        {"started", false, false, std::nullopt, true, std::nullopt},
        {"contribution fails", false, false, Error{"io.velmora.transport", 5, "connect failed"}, false, 5},
        {"stopped while starting", true, false, std::nullopt, false, -999},
        {"stopped and started again while starting", true, true, std::nullopt, true, -999},
    };
    coordinator->attach(session, CaptureDevicePosition::front, "cam");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contribution->deferStarts = true;
        contribution->startError = c.contributionError;
        const int stopsBefore = contribution->stops;
        std::vector<Result<void>> reports;
        coordinator->startStreamAsync({}, [&](Result<void> r) { reports.push_back(r); });
        coordinator->startStreamAsync({}, [&](Result<void> r) { reports.push_back(r); });
        ASSERT_EQ(contribution->deferred.size(), 1u) << "a second start while one is under way does nothing";
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports.front().ok()) << "the ignored start reports nothing wrong";
        reports.clear();
        EXPECT_FALSE(coordinator->currentState().isStreaming) << "streaming before the contribution started";

        if (c.stopMeanwhile) {
            coordinator->stopStream();
            EXPECT_EQ(contribution->stops, stopsBefore + 1) << "the stop reaches the starting contribution";
        }
        std::vector<Result<void>> newerReports;
        if (c.restartMeanwhile) coordinator->startStreamAsync({}, [&](Result<void> r) { newerReports.push_back(r); });
        contribution->finishDeferredStart();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports.front().ok(), !c.reportedCode.has_value());
        if (c.reportedCode) {
            EXPECT_EQ(reports.front().error().code, *c.reportedCode);
        }
        if (c.restartMeanwhile) {
            EXPECT_FALSE(coordinator->currentState().isStreaming) << "the late report counted for the newer start";
            contribution->finishDeferredStart();
            ASSERT_EQ(newerReports.size(), 1u);
            EXPECT_TRUE(newerReports.front().ok());
        }
        EXPECT_EQ(coordinator->currentState().isStreaming, c.streams);
        EXPECT_EQ(contribution->running, c.streams) << "what really runs differs from what is shown";
        MainQueue::drain();
        if (c.streams) {
            ASSERT_FALSE(states.empty());
            EXPECT_TRUE(states.back().isStreaming);
        }
        coordinator->stopStream();
    }
}

// The fault: a stream that connected but never put a packet on the wire (about one start in a
// hundred at load) stayed "live" on the camera screen with nothing reaching the media server.
// A start with no first packet after the deadline is started once more; a second such start
// ends the stream and the user is told. Each case checks what runs against what is shown.
TEST_F(CoordinatorTest, AStreamWhoseFirstPacketNeverLeavesIsStartedOnceMoreThenReported)
{
    enum class Meanwhile { nothing, stopBeforeTheDeadline, stopDuringTheSecondStart, newerStart };
    struct Case {
        const char* name;
        int heldFirstPackets;
        Meanwhile meanwhile;
        int extraStarts; // starts after the user's
        bool streams;
        bool reported;
    };
    const Case cases[] = {
        {"the first packet goes out", 0, Meanwhile::nothing, 0, true, false},
        {"the second start sends", 1, Meanwhile::nothing, 1, true, false},
        {"neither start sends", 2, Meanwhile::nothing, 1, false, true},
        {"stopped before the deadline", 2, Meanwhile::stopBeforeTheDeadline, 0, false, false},
        {"stopped during the second start", 2, Meanwhile::stopDuringTheSecondStart, 1, false, false},
        {"a newer start before the deadline", 2, Meanwhile::newerStart, 1, true, false},
    };
    coordinator->attach(session, CaptureDevicePosition::front, "cam");
    std::vector<std::string> notices;
    coordinator->onStreamNotice = [&](const std::string& text) { notices.push_back(text); };
    auto passDeadline = [&] {
        clock.advance(CameraCaptureCoordinator::firstPacketDeadline);
        MainQueue::drain();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        contribution->deferStarts = false;
        contribution->starts = 0;
        contribution->heldFirstPackets = c.heldFirstPackets;
        coordinator->startStreamAsync({}, [](Result<void> r) { ASSERT_TRUE(r.ok()); });
        ASSERT_TRUE(coordinator->currentState().isStreaming);
        switch (c.meanwhile) {
        case Meanwhile::nothing: break;
        case Meanwhile::stopBeforeTheDeadline: coordinator->stopStream(); break;
        case Meanwhile::stopDuringTheSecondStart:
            contribution->deferStarts = true;
            passDeadline();
            ASSERT_EQ(contribution->deferred.size(), 1u) << "no second start";
            coordinator->stopStream();
            contribution->finishDeferredStart(); // it started anyway, after the stop
            break;
        case Meanwhile::newerStart:
            clock.advance(CameraCaptureCoordinator::firstPacketDeadline / 2);
            coordinator->stopStream();
            coordinator->startStreamAsync({}, [](Result<void> r) { ASSERT_TRUE(r.ok()); });
            clock.advance(CameraCaptureCoordinator::firstPacketDeadline / 2);
            MainQueue::drain();
            EXPECT_EQ(contribution->starts, 2) << "the stopped start's deadline started the newer stream again";
            break;
        }
        for (int i = 0; i < 3; ++i) passDeadline();
        const int userStarts = c.meanwhile == Meanwhile::newerStart ? 2 : 1;
        EXPECT_EQ(contribution->starts, userStarts + c.extraStarts);
        EXPECT_EQ(coordinator->currentState().isStreaming, c.streams);
        EXPECT_EQ(contribution->running, c.streams) << "what really runs differs from what is shown";
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().isStreaming, c.streams);
        EXPECT_EQ(notices, c.reported ? std::vector<std::string>{CameraCaptureCoordinator::streamNeverStartedNotice}
                                      : std::vector<std::string>{});
        coordinator->stopStream();
        MainQueue::drain();
    }
}

TEST_F(CoordinatorTest, StreamLifecycle)
{
    SRTConfig config;
    // Not attached: not ready, ignored without an error.
    ASSERT_TRUE(coordinator->startStream(config));
    EXPECT_TRUE(logged("[CaptureCoordinator] startStream ignored: capture not ready"));
    EXPECT_EQ(contribution->starts, 0);

    coordinator->attach(session, CaptureDevicePosition::front, "cam");
    EXPECT_TRUE(coordinator->currentState().isCaptureReady);
    ASSERT_TRUE(logged("[CaptureCoordinator] installOutputs: running=true videoInstalled=true (was false) videoConn=true"));
    EXPECT_TRUE(coordinator->videoOutput()->connection()->isVideoMirrored); // front camera
    ASSERT_FALSE(contribution->videoStates.empty());
    EXPECT_EQ(contribution->videoStates.back().second, "cam");

    // HLG needs 10-bit pictures, which no camera delivers here.
    config.hlgEnabled = true;
    auto r = coordinator->startStream(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"VelmoraCapture", 1, "The camera cannot deliver the required capture bit depth."}));
    EXPECT_EQ(coordinator->videoOutput()->videoPixelFormat(), PixelFormat::nv12VideoRange);
    EXPECT_FALSE(coordinator->currentState().isStreaming);

    // The contribution's own error comes back unchanged.
    config.hlgEnabled = false;
    contribution->startError = Error{"io.velmora.transport", 5, "connect failed"};
    r = coordinator->startStream(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect failed");
    EXPECT_FALSE(coordinator->currentState().isStreaming);

    contribution->startError.reset();
    ASSERT_TRUE(coordinator->startStream(config));
    ASSERT_TRUE(coordinator->startStream(config)); // already streaming: nothing
    EXPECT_EQ(contribution->starts, 2); // the failed one and the first good one
    EXPECT_TRUE(coordinator->currentState().isStreaming);
    EXPECT_EQ(contribution->lastOrientation, CaptureVideoOrientation::landscapeLeft);

    coordinator->stopStream();
    EXPECT_EQ(contribution->stops, 1);
    EXPECT_EQ(lan->stops, 1);
    coordinator->stopStream(); // not streaming: nothing
    EXPECT_EQ(contribution->stops, 1);

    // The contribution gives up by itself: stopped and published.
    ASSERT_TRUE(coordinator->startStream(config));
    MainQueue::drain();
    states.clear();
    auto gaveUp = contribution->stoppedCallback();
    ASSERT_TRUE(gaveUp);
    MainQueue::post(gaveUp);
    MainQueue::drain();
    EXPECT_EQ(contribution->stops, 2);
    EXPECT_EQ(lan->stops, 2);
    ASSERT_FALSE(states.empty());
    EXPECT_FALSE(states.back().isStreaming);

    // A screen source that is not ready stops the stream; readiness follows it.
    ASSERT_TRUE(coordinator->startStream(config));
    coordinator->setExternalScreenSource(true, false);
    EXPECT_FALSE(coordinator->currentState().isStreaming);
    EXPECT_FALSE(coordinator->currentState().isCaptureReady);
    coordinator->setExternalScreenSource(true, true);
    EXPECT_TRUE(coordinator->currentState().isCaptureReady);

    // Live quality change runs on the capture queue and passes the capture change through.
    bool changedOnQueue = false;
    ASSERT_TRUE(coordinator->updateStream(config, [&]() -> Result<void> {
        changedOnQueue = coordinator->captureQueue().isCurrent();
        return {};
    }));
    EXPECT_TRUE(changedOnQueue);
}

TEST_F(CoordinatorTest, MovingBetweenSessions)
{
    coordinator->attach(session, CaptureDevicePosition::back, "cam");
    EXPECT_EQ(notifications, 1);
    coordinator->attach(session, CaptureDevicePosition::back, std::nullopt); // same session, outputs present
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(contribution->videoStates.back().second, "cam"); // a missing id keeps the old one
    ASSERT_TRUE(coordinator->startStream({}));

    auto other = makeSession();
    coordinator->attach(other, CaptureDevicePosition::back, "cam");
    EXPECT_EQ(notifications, 3); // once for the removal, once for the installation
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_EQ(contribution->stops, 1);
    EXPECT_FALSE(session->containsOutput(coordinator->videoOutput()));
    EXPECT_TRUE(other->containsOutput(coordinator->videoOutput()));
    EXPECT_TRUE(other->containsOutput(coordinator->audioOutput()));

    // Buffers of the old session no longer arrive; those of the new one do.
    contribution->video.clear();
    EXPECT_TRUE(provider->push("cam", picture(1))); // both sessions stream the same fake camera
    coordinator->captureQueue().sync([] {});
    EXPECT_EQ(contribution->video.size(), 1u);

    coordinator->attach(nullptr, CaptureDevicePosition::back, std::nullopt);
    EXPECT_FALSE(other->containsOutput(coordinator->videoOutput()));
    EXPECT_FALSE(coordinator->currentState().isCaptureReady);
}

TEST_F(CoordinatorTest, MuteRecordingAndState)
{
    coordinator->attach(session, CaptureDevicePosition::back, "cam");
    coordinator->setAudioMuted(true);
    coordinator->setAudioMuted(true);
    EXPECT_EQ(count("[CaptureCoordinator] audio muted"), 1u);
    MainQueue::drain();
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back().isAudioMuted);
    auto published = states.size();
    coordinator->setAudioMuted(true);
    MainQueue::drain();
    EXPECT_EQ(states.size(), published);

    // The recorder gets bounded queues: a slow disk drops frames instead of holding them.
    ASSERT_TRUE(recorder->configuration.maximumQueuedVideoBuffers);
    ASSERT_TRUE(recorder->configuration.maximumQueuedAudioBuffers);
    EXPECT_GE(*recorder->configuration.maximumQueuedVideoBuffers, 1);
    EXPECT_EQ(recorder->configuration.filenamePrefix, "kivo-camera");

    recorder->prepareError = Error{"FileSystem", 513, "no permission"};
    coordinator->startRecording();
    EXPECT_TRUE(logged("[CaptureCoordinator] startRecording failed: no permission"));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0]);

    recorder->prepareError.reset();
    coordinator->startRecording();
    EXPECT_TRUE(logged("[CaptureCoordinator] startRecording requested"));
    EXPECT_EQ(recorder->preparedOrientation, CaptureVideoOrientation::landscapeLeft);
    // Pressed again while the last recording is still being written out: the user is told.
    std::vector<std::string> refused;
    coordinator->onRecordingRefused = [&](const std::string& why) { refused.push_back(why); };
    coordinator->startRecording();
    EXPECT_TRUE(logged("[CaptureCoordinator] startRecording ignored: recorder busy"));
    EXPECT_EQ(refused, std::vector<std::string>{CameraCaptureCoordinator::recorderFinishingNotice});

    recorder->current = CaptureRecorder::RecorderState::recording;
    recorder->onStart();
    MainQueue::drain();
    EXPECT_TRUE(states.back().isRecording);
    recorder->current = CaptureRecorder::RecorderState::idle;
    recorder->onFinish(std::filesystem::path("/tmp/kivo-camera-x.mp4"));
    MainQueue::drain();
    EXPECT_FALSE(states.back().isRecording);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1].value(), "/tmp/kivo-camera-x.mp4");

    lan->current.isPublishing = true;
    lan->current.watcherCount = 2;
    lan->onStateChange(lan->current);
    MainQueue::drain();
    EXPECT_EQ(states.back().velmoraAV.watcherCount, 2);
}

TEST_F(CoordinatorTest, DeliveredRateLine)
{
    coordinator->attach(session, CaptureDevicePosition::back, "cam");
    // Deliveries waiting on the capture queue are bounded: let each one through before the next.
    for (int n = 0; n < 120; ++n) {
        ASSERT_TRUE(provider->push("cam", picture(n)));
        coordinator->captureQueue().sync([] {});
    }
    EXPECT_EQ(count("DELIVERED capture rate"), 0u);
    ASSERT_TRUE(provider->push("cam", picture(120)));
    coordinator->captureQueue().sync([] {});
    EXPECT_EQ(count("[CaptureCoordinator] DELIVERED capture rate = 30.00 fps"), 1u);
    EXPECT_TRUE(logged("(recordingSink=set)"));
}

TEST_F(CoordinatorTest, AttachDetachAndTeardownWhileBuffersFlow)
{
    std::atomic<bool> running{true};
    std::thread feeder([&] {
        for (std::int64_t n = 0; running; ++n) {
            provider->push("cam", picture(n));
            provider->push("mic", sound(n));
        }
    });
    for (int i = 0; i < 50; ++i) {
        coordinator->attach(session, CaptureDevicePosition::back, "cam");
        ASSERT_TRUE(coordinator->startStream({}));
        coordinator->attach(nullptr, CaptureDevicePosition::back, std::nullopt);
    }
    coordinator->attach(session, CaptureDevicePosition::back, "cam");
    coordinator.reset(); // removes its outputs; queued buffers find it gone
    EXPECT_FALSE(session->containsOutput(nullptr));
    running = false;
    feeder.join();
    EXPECT_TRUE(session->outputs().empty());
}

TEST(CameraCaptureCoordinator, HiddenCallCameraSendsTheCallsBlackPicture)
{
    // With no filter given, the fan-out uses the call's own black picture.
    auto provider = std::make_shared<F>();
    provider->discovered = {F::camera("cam", "Cam", CaptureDevicePosition::back, CaptureDeviceType::externalCamera)};
    auto session = CaptureSession::make(provider);
    session->addInput(*CaptureDeviceInput::make(*provider, provider->discovered[0]));
    session->startRunning();
    auto contribution = std::make_shared<FakeContribution>();
    CameraCaptureCoordinator::Dependencies d;
    d.contribution = contribution;
    auto coordinator = CameraCaptureCoordinator::make(d);
    coordinator->attach(session, CaptureDevicePosition::back, "cam");
    coordinator->setDuplexCameraEnabled(false);
    auto frame = picture(7);
    std::memset(frame->imageBuffer()->plane(0).data, 200, frame->imageBuffer()->plane(0).stride * 16);
    ASSERT_TRUE(provider->push("cam", frame));
    coordinator->captureQueue().sync([] {});
    std::lock_guard lock(contribution->mutex);
    ASSERT_EQ(contribution->video.size(), 1u);
    const auto& sent = *contribution->video[0].buffer;
    EXPECT_EQ(sent.presentationTimeStamp(), (MediaTime{7, 30}));
    EXPECT_EQ(sent.imageBuffer()->width(), 32);
    EXPECT_EQ(sent.imageBuffer()->plane(0).data[0], 16); // video-range black
    MainQueue::drain();
}

// Clips were staged in the shared /tmp, readable by every user (0644), then in the runtime
// folder, memory the login manager caps, which a long recording fills. They are staged on disk
// in a private run folder under the user's cache (the process claims it once: whichever cache
// it was, never the runtime folder).
TEST(CameraCaptureCoordinator, ClipsAreStagedInAPrivateFolderOfTheUsersOwn)
{
    test::TemporaryDirectory runtime, cache;
    test::ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path().string());
    environment.set("XDG_CACHE_HOME", cache.path().string());
    const auto folder = CameraCaptureCoordinator::recorderConfiguration().outputDirectory;
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << "a clip folder in the runtime folder";
    EXPECT_EQ(folder.parent_path().filename(), "camera-clips");
    EXPECT_EQ(folder.filename().string().rfind("run-", 0), 0u) << folder;
    struct stat info{};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

} // namespace
} // namespace velmora
