// The shared session's states, driven without a messaging connection: adopt, pause, end,
// ended, and the local start/stop of a shared camera.
#include "Velmora/control/CameraAblyController.h"

#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCameraChannelAudio.h"
#include "tests/support/control/FakeCaptureContext.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::FakeCameraChannelAudio;
using test::FakeCaptureContext;
using State = CameraSharingState;

// Builds a controller with fakes for the capture, the talkback and the voice channel. No stream id
// is set here: a test gets one by adopting a shared session. The fakes record what they were told
// in order, so tests can compare whole lists and notice a repeated call.
class CameraAblyControllerSharingTest : public ::testing::Test {
protected:
    CameraAblyControllerSharingTest()
    {
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        d.mainExecutor = [](std::function<void()> work) { work(); };
        // The machine's answer at once: the real check would answer from its own thread.
        d.hardwareEncodesHEVC = [](std::function<void(bool)> answer) { answer(false); };
        d.capture = capture;
        d.defaults = &defaults;
        d.talkback = talkback;
        d.voice = voice;
        controller = std::make_unique<CameraAblyController>(d);
        controller->handlers.getCaptureSession = [] { return nullptr; };
    }
    // A shared session that streams.
    void live()
    {
        // Adoption comes first because it supplies the stream id and the ready state. The toggle
        // then starts the stream, which holds just while nothing streams, so call this helper from
        // a stopped state.
        controller->updateSharedSession(std::string("acme/shared-7"), true);
        controller->toggleStreaming();
        // A failed ASSERT returns from this helper but not from the test that called it, so the
        // test's later expectations still run.
        ASSERT_EQ(controller->sharingState(), State::live);
    }

    TestClock clock;
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    std::shared_ptr<FakeCameraChannelAudio> talkback = std::make_shared<FakeCameraChannelAudio>();
    std::shared_ptr<FakeCameraChannelAudio> voice = std::make_shared<FakeCameraChannelAudio>();
    // Constructed before the controller, so it also catches what the controller logs while it is
    // being built.
    test::LogCapture logs;
    std::unique_ptr<CameraAblyController> controller;
};

TEST_F(CameraAblyControllerSharingTest, AdoptingASessionStartsANewControlSession)
{
    // Read before adoption, because the check below is that the id changes and not what it is.
    const std::string before = controller->lease().sessionID();
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    EXPECT_EQ(controller->sharingState(), State::ready);
    EXPECT_EQ(controller->redeemedStreamId(), "acme/shared-7");
    // Compares the whole list: exactly one call, with true.
    EXPECT_EQ(capture->duplexCameraEnabled, std::vector<bool>{true});
    EXPECT_EQ(voice->enabled, std::vector<bool>{true});
    const std::string first = controller->lease().sessionID();
    EXPECT_NE(first, before);

    // The same session again: a new control session, nothing else.
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    EXPECT_NE(controller->lease().sessionID(), first);
    EXPECT_EQ(controller->lease().lastControlAction(), "revoked");
    // Still one entry each for the camera and the voice channel: adopting the same id again does
    // not send the enabling a second time.
    EXPECT_EQ(capture->duplexCameraEnabled.size(), 1u);
    EXPECT_EQ(voice->enabled.size(), 1u);

    // Without an id both the state and the stream id become nullopt. No shared session is thus the
    // empty optional and not a state of its own.
    controller->updateSharedSession(std::nullopt, false);
    EXPECT_EQ(controller->sharingState(), std::nullopt);
    EXPECT_EQ(controller->redeemedStreamId(), std::nullopt);
}

TEST_F(CameraAblyControllerSharingTest, LocalStopOfALiveShareEndsTheSession)
{
    live();
    // The stream key is "publish:" followed by the adopted id.
    EXPECT_EQ(capture->streamKeys, std::vector<std::string>{"publish:acme/shared-7"});
    controller->toggleStreaming();
    EXPECT_EQ(controller->sharingState(), State::ending) << "ended, not paused";
    EXPECT_FALSE(capture->state.isStreaming);
    // The stop is the talkback's one recorded call, since adoption had not enabled it. The voice
    // channel got true on adoption, so there the last entry is checked.
    EXPECT_EQ(talkback->enabled, std::vector<bool>{false});
    EXPECT_EQ(voice->enabled.back(), false);
    EXPECT_EQ(controller->lease().lastControlAction(), "localStop");

    std::vector<std::string> exits;
    // Keeps lines that begin with the 11 characters of "[CallExit] " and cuts out the next word.
    // With "[CallExit] Stop x" the next space is at 15, so 15 - 11 = 4 characters give "Stop". If
    // no space follows, npos - 11 is longer than the line and substr takes the rest.
    for (const std::string& line : logs.lines())
        if (line.rfind("[CallExit] ", 0) == 0) exits.push_back(line.substr(11, line.find(' ', 11) - 11));
    // The comparison covers order and number, so a step that moves, repeats or drops out of the
    // log fails here.
    EXPECT_EQ(exits, (std::vector<std::string>{"Stop", "before", "sender", "stop"}));

    // Ending is final for the local controls until the next session.
    controller->toggleStreaming();
    // Still the one start made by live(): the key starts nothing in ending, nor in ended below.
    EXPECT_EQ(capture->started.size(), 1u);
    controller->markSharingEnded();
    EXPECT_EQ(controller->sharingState(), State::ended);
    controller->toggleStreaming();
    EXPECT_EQ(capture->started.size(), 1u);
    const std::size_t lines = logs.lines().size();
    controller->stopStreaming();
    EXPECT_EQ(logs.lines().size(), lines) << "a stop in ended does nothing, not even log";
}

TEST_F(CameraAblyControllerSharingTest, PauseAndResume)
{
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    controller->pauseSharing();
    EXPECT_EQ(controller->sharingState(), State::ready) << "nothing streams: nothing to pause";

    // Adopts the same id again from ready and then starts, so the pause now has a running stream
    // to act on.
    live();
    controller->pauseSharing();
    EXPECT_EQ(controller->sharingState(), State::paused);
    EXPECT_EQ(controller->lease().lastControlAction(), "localPause");
    EXPECT_FALSE(capture->state.isStreaming);

    // The same key has two outcomes: on a live share it ends the session, on a paused one it
    // starts the stream again.
    controller->toggleStreaming();
    EXPECT_EQ(controller->sharingState(), State::live) << "the start/stop control resumes";
}

// A stream the capture gave up on (nothing reached the media server, even started once more)
// is stopped for good: the share shows paused, not reconnecting, whether the capture's stopped
// state or the give-up comes first, and the start key resumes it. A share that was not live
// stays as it was.
TEST_F(CameraAblyControllerSharingTest, AStreamGivenUpPausesTheShare)
{
    live();
    // The second pass needs no setup, because the first one ends with the share live again.
    for (const bool stateFirst : {true, false}) {
        SCOPED_TRACE(stateFirst ? "the stopped state first" : "the give-up first");
        // Changes the fake alone. The controller learns of it when applyCaptureState is called,
        // which lets the two orders be tried.
        capture->state.isStreaming = false;
        // In this order the lost stream first counts as an interruption, as the next test shows,
        // and the give-up must then turn it into a pause.
        if (stateFirst) controller->applyCaptureState(capture->state);
        controller->streamAbandoned();
        // In this order the share is already paused, and the late stopped state must not turn it
        // into an interruption.
        if (!stateFirst) controller->applyCaptureState(capture->state);
        EXPECT_EQ(controller->sharingState(), State::paused);
        controller->toggleStreaming();
        EXPECT_EQ(controller->sharingState(), State::live) << "the start key resumes";
    }
    // Adopting another session while live brings the share back to ready, so the give-up that
    // follows meets a share that is not live.
    controller->updateSharedSession(std::string("acme/shared-8"), true);
    controller->streamAbandoned();
    EXPECT_EQ(controller->sharingState(), State::ready) << "nothing streamed: nothing to pause";
}

TEST_F(CameraAblyControllerSharingTest, StreamLostOutsideThePauseIsAnInterruption)
{
    live();
    // The capture stops without pauseSharing or a local stop, so the controller sees the loss
    // through the state it is handed and shows interrupted, not paused.
    capture->state.isStreaming = false;
    controller->applyCaptureState(capture->state);
    EXPECT_EQ(controller->sharingState(), State::interrupted);
}

TEST_F(CameraAblyControllerSharingTest, EndedOnlyFromEnding)
{
    // The order matters, since the passes build on each other: adopt for ready, start for live,
    // then pause, which needs the live share of the pass before.
    for (const State s : {State::ready, State::live, State::paused}) {
        if (s == State::ready) controller->updateSharedSession(std::string("x/y"), true);
        if (s == State::live) live();
        if (s == State::paused) controller->pauseSharing();
        controller->markSharingEnded();
        EXPECT_EQ(controller->sharingState(), s);
    }
}

TEST_F(CameraAblyControllerSharingTest, SharedCameraSwitch)
{
    // Works without a shared session: the choice still reaches the capture, as one call with
    // false.
    controller->setSharedCameraEnabled(false);
    EXPECT_FALSE(controller->isSharedCameraEnabled());
    EXPECT_EQ(capture->duplexCameraEnabled, std::vector<bool>{false});
    controller->updateSharedSession(std::string("x/y"), true);
    EXPECT_TRUE(controller->isSharedCameraEnabled()) << "a new session shows the camera again";
}

} // namespace
} // namespace velmora
