// The local recording as the camera's session sees it, driven without a messaging connection:
// the recording clock that runs while the coordinator records, and the finished clip handed
// to the clip saver.
#include "Velmora/control/CameraAblyController.h"

#include "base/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCaptureContext.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureContext;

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

} // namespace
} // namespace velmora
