// The local recording as the camera's session sees it, driven without a messaging connection:
// the recording clock that runs while the coordinator records, the finished clip handed to
// the clip saver, and the studio take that follows the recording in a studio session.
#include "Velmora/control/CameraAblyController.h"

#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCaptureContext.h"

#include "Velmora/control/StudioTakes.h"
#include "Velmora/capture/CaptureRecordingSink.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureContext;

// The app's studio recording as the controller uses it: keeps every call, in order.
struct FakeStudioTakes final : StudioTakes {
    struct Sink final : CaptureRecordingSink {
        void appendVideo(const SampleBufferRef&) override {}
        void appendAudio(const SampleBufferRef&) override {}
    };
    std::weak_ptr<CaptureRecordingSink> sink() const override { return recordingSink; }
    void setRedeemedStreamId(const std::optional<std::string>& id) override
    {
        calls.push_back("streamId " + id.value_or("none"));
    }
    bool startTake() override
    {
        calls.push_back("start");
        return starts;
    }
    void stopTake() override { calls.push_back("stop"); }
    bool isRecording() const override { return false; }
    std::optional<std::string> startRefusal() const override { return std::nullopt; }
    void sweepFinishedStaging() override { calls.push_back("sweep"); }
    void resumeInterruptedTakes() override { calls.push_back("resume"); }

    std::shared_ptr<Sink> recordingSink = std::make_shared<Sink>();
    std::vector<std::string> calls;
    bool starts = true; // whether startTake() starts one
};

class CameraAblyControllerRecordingTest : public ::testing::Test {
protected:
    CameraAblyControllerRecordingTest()
    {
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        d.mainExecutor = [](std::function<void()> work) { work(); };
        d.capture = capture;
        d.defaults = &defaults;
        d.saveClip = [this](const std::filesystem::path& clip, std::function<void(bool)> done) {
            offered.push_back(clip);
            saved = std::move(done);
        };
        d.studioTakes = takes;
        controller = std::make_unique<CameraAblyController>(d);
    }
    void recording(bool on)
    {
        capture->state.isRecording = on;
        controller->applyCaptureState(capture->state);
    }
    std::vector<std::string> coordinatorLines() const
    {
        std::vector<std::string> out;
        for (const std::string& line : logs.lines())
            if (line.rfind("[CaptureCoordinator] ", 0) == 0) out.push_back(line);
        return out;
    }

    TestClock clock;
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    std::shared_ptr<FakeStudioTakes> takes = std::make_shared<FakeStudioTakes>();
    std::vector<std::filesystem::path> offered;
    std::function<void(bool)> saved;
    test::LogCapture logs;
    std::unique_ptr<CameraAblyController> controller;
};

TEST_F(CameraAblyControllerRecordingTest, ClockRunsWhileRecordingAndResetsAfter)
{
    controller->setRecordingCountdownRemaining(3);
    clock.advance(5s);
    EXPECT_EQ(controller->recordingTimeText(), "00:00") << "idle";
    recording(true);
    EXPECT_FALSE(controller->recordingCountdownRemaining()) << "the countdown ends when recording begins";
    EXPECT_EQ(controller->recordingTimeText(), "00:00");
    clock.advance(61s);
    EXPECT_EQ(controller->recordingTimeText(), "01:01");
    clock.advance(3599s - 61s);
    EXPECT_EQ(controller->recordingTimeText(), "59:59");
    clock.advance(1s);
    EXPECT_EQ(controller->recordingTimeText(), "01:00:00");

    // The same state again keeps the clock's start.
    recording(true);
    clock.advance(1s);
    EXPECT_EQ(controller->recordingTimeText(), "01:00:01");

    recording(false);
    EXPECT_EQ(controller->recordingTimeText(), "00:00");
    clock.advance(10s);
    EXPECT_EQ(controller->recordingTimeText(), "00:00") << "the clock stopped";

    recording(true);
    clock.advance(2s);
    EXPECT_EQ(controller->recordingTimeText(), "00:02") << "a new recording starts from zero";
}

// Record pressed while the last recording is still being saved: the capture refuses the
// start. The controller waited for it for good, so the record key stayed on ("Stop
// recording") with nothing recording. The refusal ends the wait and is told on the camera
// screen; the next press starts a recording as ever.
TEST_F(CameraAblyControllerRecordingTest, ARefusedStartIsToldAndLeavesNoStartWaiting)
{
    std::vector<std::string> notices;
    controller->onViewerPresenceNotice = [&](const std::string& notice) { notices.push_back(notice); };
    capture->recordingSettles = false;
    controller->startRecording();
    ASSERT_TRUE(controller->isRecordingStarting());
    controller->recordingRefused("The last recording is still being saved.");
    EXPECT_FALSE(controller->isRecordingStarting()) << "the record key still waits for a start that will not come";
    EXPECT_EQ(notices, std::vector<std::string>{"The last recording is still being saved."});
    controller->startRecording();
    recording(true);
    EXPECT_TRUE(controller->isRecording());
    EXPECT_EQ(capture->recordingStops, 0);
}

TEST_F(CameraAblyControllerRecordingTest, FinishedClipGoesToTheSaver)
{
    controller->handleRecordingFinished(std::filesystem::path("/run/user/1000/velmora/clip-7.mov"));
    ASSERT_EQ(offered, std::vector<std::filesystem::path>{"/run/user/1000/velmora/clip-7.mov"});
    ASSERT_TRUE(saved);
    saved(false);
    EXPECT_EQ(coordinatorLines(), (std::vector<std::string>{"[CaptureCoordinator] recording finished -> clip-7.mov",
                                                            "[CaptureCoordinator] saved to photo library: false"}));

    // The saver answering after the controller is gone does nothing.
    controller->handleRecordingFinished(std::filesystem::path("/tmp/clip-8.mov"));
    controller.reset();
    saved(true);
    EXPECT_EQ(coordinatorLines().size(), 3u);
}

TEST_F(CameraAblyControllerRecordingTest, FailedRecordingIsLoggedNotSaved)
{
    controller->handleRecordingFinished(Error{"LocalVideoRecorder", 3, "The disk is full.\n[Ably] fake"});
    EXPECT_TRUE(offered.empty());
    const auto lines = coordinatorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[CaptureCoordinator] recording failed: The disk is full.", 0), 0u);
}

TEST_F(CameraAblyControllerRecordingTest, StudioRecordingIsWiredAtStartUp)
{
    EXPECT_EQ(capture->recordingSink.lock(), takes->recordingSink) << "the takes' sink gets the capture";
    EXPECT_EQ(takes->calls, std::vector<std::string>{"sweep"});
}

// A take runs with the camera's recording only while the camera is filed under a studio
// ("<studio>/<camera>"); the interrupted uploads of that studio are resumed when it is known.
TEST_F(CameraAblyControllerRecordingTest, ATakeFollowsTheRecordingInAStudioSession)
{
    struct Case {
        const char* name;
        std::optional<std::string> streamId;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"a studio session", "acme/Cam_A", {"streamId acme/Cam_A", "resume", "start", "stop"}},
        {"a deeper stream path", "/acme/cams/Cam_A/", {"streamId /acme/cams/Cam_A/", "resume", "start", "stop"}},
        {"one piece names no studio", "Cam_A", {"streamId Cam_A"}},
        {"no session record", std::nullopt, {"streamId none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takes->calls.clear();
        controller->updateSharedSession(c.streamId, c.streamId.has_value());
        recording(true);
        recording(false);
        EXPECT_EQ(takes->calls, c.calls);
    }
    takes->calls.clear();
    controller->setRedeemedStreamId(std::string("acme/Cam_B"));
    EXPECT_EQ(takes->calls, (std::vector<std::string>{"streamId acme/Cam_B", "resume"}));

    // A take that did not start here (the camera screen's own runs) is not stopped here.
    takes->calls.clear();
    takes->starts = false;
    recording(true);
    recording(false);
    EXPECT_EQ(takes->calls, std::vector<std::string>{"start"});
}

TEST_F(CameraAblyControllerRecordingTest, TheCaptureLetsGoOfTheSinkWithTheController)
{
    controller.reset();
    EXPECT_FALSE(capture->recordingSink.lock());
}

} // namespace
} // namespace velmora
