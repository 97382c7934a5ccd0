// The record key as the camera screen's link carries it out, over the camera's messaging
// controller and its studio take runner: the camera's own recording begins a moment after the
// key asks for it (once the capture reports it), and a Stop pressed in that moment ends it all
// the same: the start under way is cancelled, or stopped as soon as it reports, and no take
// starts for a recording the user already stopped. The operator's recording commands still
// start and stop takes as before.
#include "Velmora/ui/camera/CameraScreenLink.h"

#include "Velmora/control/CameraAblyController.h"
#include "Velmora/control/StudioTakes.h"
#include "Velmora/capture/CaptureRecordingSink.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/control/FakeCaptureContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The app's studio takes: one at a time, every call kept in order.
struct Takes final : StudioTakes {
    struct Sink final : CaptureRecordingSink {
        void appendVideo(const SampleBufferRef&) override {}
        void appendAudio(const SampleBufferRef&) override {}
    };
    std::weak_ptr<CaptureRecordingSink> sink() const override { return recordingSink; }
    void setRedeemedStreamId(const std::optional<std::string>&) override {}
    bool startTake() override
    {
        calls.push_back(running ? "start refused" : "start");
        if (running) return false;
        running = true;
        return true;
    }
    void stopTake() override
    {
        calls.push_back("stop");
        running = false;
    }
    bool isRecording() const override { return running; }
    std::optional<std::string> startRefusal() const override { return std::nullopt; }
    void sweepFinishedStaging() override {}
    void resumeInterruptedTakes() override {}

    std::shared_ptr<Sink> recordingSink = std::make_shared<Sink>();
    std::vector<std::string> calls;
    bool running = false;
};

class RecordKey : public ::testing::Test {
protected:
    RecordKey()
    {
        capture->state.isCaptureReady = true;
        capture->recordingSettles = false; // the capture's reports come when the test says
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        d.mainExecutor = [](std::function<void()> work) { work(); };
        d.capture = capture;
        d.defaults = &defaults;
        d.studioTakes = takes;
        controller = std::make_unique<CameraAblyController>(d);
        // The camera screen's closures, which the operator's commands go through.
        controller->handlers.getCaptureSession = [] { return std::shared_ptr<CaptureSession>(); };
        controller->handlers.getOutputType = [] { return CameraOutputType::video; };
        controller->setRedeemedStreamId(std::string("acme/cam-a"));
        CameraScreenLink::Objects objects;
        objects.controller = controller.get();
        objects.studioTakes = takes;
        link = std::make_unique<CameraScreenLink>(std::move(objects));
    }

    TestClock clock;
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<test::FakeCaptureContext> capture = std::make_shared<test::FakeCaptureContext>();
    std::shared_ptr<Takes> takes = std::make_shared<Takes>();
    std::unique_ptr<CameraAblyController> controller;
    std::unique_ptr<CameraScreenLink> link;
};

TEST_F(RecordKey, AStopWhileTheCamerasRecordingStartsEndsItAndStartsNoTake)
{
    // What happens, in order: the user's key, an operator's command, and the capture's reports
    // (its recording began, ended, the start was cancelled before it began, or the capture
    // was not ready and ignored it).
    enum class Step { key, operatorStart, operatorStop, began, ended, cancelled, notReady };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> takeCalls;
        int captureStops;
    };
    using enum Step;
    const Case cases[] = {
        {"stop after the recording began", {key, began, key, ended}, {"start", "start refused", "stop"}, 1},
        // The capture's stop came too late to cancel it: it is stopped as it reports.
        {"stop before it began, which it reports late", {key, key, began, ended}, {"start", "stop"}, 2},
        {"stop before it began, the start cancelled", {key, key, cancelled}, {"start", "stop"}, 1},
        {"an operator's start and stop", {operatorStart, began, operatorStop, ended}, {"start", "stop"}, 1},
        // A stop that cancelled the key's start leaves nothing behind for the next recording.
        {"an operator's recording after a cancelled start",
         {key, key, cancelled, operatorStart, began, operatorStop, ended},
         {"start", "stop", "start", "stop"},
         2},
        {"the key again after a late report",
         {key, key, began, ended, key, began, key, ended},
         {"start", "stop", "start", "start refused", "stop"},
         3},
        // Nothing to stop then but the take.
        {"a start the capture ignored", {key, notReady, key}, {"start", "stop"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        takes->calls.clear();
        capture->recordingStops = 0;
        capture->state.isCaptureReady = true;
        controller->applyCaptureState(capture->state);
        for (Step step : c.steps) {
            switch (step) {
            case key:
                ASSERT_EQ(link->toggleStudioTake(), std::nullopt);
                break;
            case operatorStart:
                controller->handleCameraCommand("camera:startRecording", nlohmann::json::object());
                break;
            case operatorStop:
                controller->handleCameraCommand("camera:stopRecording", nlohmann::json::object());
                break;
            case began:
            case ended:
                capture->state.isRecording = step == began;
                controller->applyCaptureState(capture->state);
                break;
            case cancelled:
                controller->handleRecordingFinished(Error{"LocalVideoRecorder", 7, "The recording never started."});
                break;
            case notReady:
                capture->state.isCaptureReady = false;
                controller->applyCaptureState(capture->state);
                break;
            }
            clock.advance(1s); // the operator's command sees the recording settle
        }
        EXPECT_EQ(takes->calls, c.takeCalls);
        EXPECT_EQ(capture->recordingStops, c.captureStops);
        EXPECT_FALSE(takes->running) << "a take is left running";
        EXPECT_FALSE(controller->isRecording());
        EXPECT_FALSE(controller->isRecordingStarting()) << "a start is left under way";
        EXPECT_FALSE(link->recordKeyOn()) << "the key still shows Stop";
    }
}

// While the camera's recording starts, the key shows Stop: what it shows is what it does.
TEST_F(RecordKey, ShowsStopWhileTheCamerasRecordingStarts)
{
    CameraScreenLink::Objects objects;
    objects.controller = controller.get(); // no studio takes: the camera's recording alone
    CameraScreenLink cameraOnly(std::move(objects));
    ASSERT_EQ(cameraOnly.toggleStudioTake(), std::nullopt);
    EXPECT_EQ(capture->recordingStarts, 1);
    EXPECT_TRUE(cameraOnly.recordKeyOn());
    ASSERT_EQ(cameraOnly.toggleStudioTake(), std::nullopt);
    EXPECT_EQ(capture->recordingStarts, 1) << "the second press started another recording";
    EXPECT_EQ(capture->recordingStops, 1);
    EXPECT_FALSE(cameraOnly.recordKeyOn());
}

} // namespace
} // namespace velmora
