// The screen as the stream's source, driven without a messaging connection: switching it in
// and out, HDR transport as the screen capture reports it, PQ from the stored screen HDR
// mode, and the screen picked again after a change of preset.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCaptureContext.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::FakeCaptureContext;
using Screen = std::pair<bool, bool>; // (active, ready)

// Stands in for the screen capture. Route keeps the callback and does not call it, so a test
// decides when the screen reports and with which values. A later route replaces the kept callback.
struct FakeScreen final : ScreenSourceContext {
    void route(std::function<void(bool, bool)> onReady) override { ready = std::move(onReady); }
    void stop() override { ++stops; }
    // Takes readiness first and HDR frames second. It is empty until route is called, and calling
    // an empty std::function throws, so the first test asserts it before use.
    std::function<void(bool, bool)> ready;
    int stops = 0;
};

class CameraAblyControllerScreenTest : public ::testing::Test {
protected:
    CameraAblyControllerScreenTest()
    {
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        // Work handed to the main executor runs inside the call that posts it, so a test can check
        // the result on the next line without an event loop.
        d.mainExecutor = [](std::function<void()> work) { work(); };
        // The machine's answer at once: the real check would answer from its own thread.
        d.hardwareEncodesHEVC = [](std::function<void(bool)> answer) { answer(false); };
        d.capture = capture;
        d.defaults = &defaults;
        d.screen = screen;
        controller = std::make_unique<CameraAblyController>(d);
        controller->setRedeemedStreamId(std::string("acme/cam-a/live"));
        controller->handlers.getCaptureSession = [] { return nullptr; };
        // Counts the requests and accepts them: nullopt means no error.
        controller->handlers.onSetCaptureProfile = [this](int, int, int) -> std::optional<Error> {
            ++profiles;
            return std::nullopt;
        };
    }

    TestClock clock;
    test::TemporaryDirectory folder;
    // Built from folder, so it must stay declared after it. The file lies in the test's own
    // folder, so no stored setting comes from another test.
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    // Declared after clock and defaults, which it was given by address. Members are destroyed in
    // reverse order, so the controller goes first.
    std::unique_ptr<CameraAblyController> controller;
    int profiles = 0;
};

TEST_F(CameraAblyControllerScreenTest, ScreenFeedsTheStreamWithTheHDRItReports)
{
    controller->setScreenSource(true);
    EXPECT_TRUE(controller->isScreenSource());
    EXPECT_EQ(capture->externalScreen, std::vector<Screen>{Screen(true, false)}) << "not ready until it says so";
    ASSERT_TRUE(screen->ready);
    screen->ready(true, true);
    EXPECT_TRUE(controller->isHLGEnabled());
    EXPECT_EQ(capture->externalScreen.back(), Screen(true, true));

    // Read after the screen is in and ready, so the comparison below covers just what the start
    // itself attaches.
    const int attaches = capture->attaches;
    controller->toggleStreaming();
    ASSERT_EQ(capture->started.size(), 1u);
    EXPECT_TRUE(capture->started[0].hlgEnabled);
    EXPECT_FALSE(capture->started[0].pqEnabled) << "the stored screen HDR mode is HLG by default";
    EXPECT_EQ(capture->started[0].fps, 60) << "the screen streams at 60 on wifi";
    EXPECT_EQ(profiles, 0) << "the camera is not sized for a screen stream";
    EXPECT_EQ(capture->attaches, attaches) << "the camera's session is not attached while the screen is the source";

    controller->setScreenSource(false);
    EXPECT_TRUE(controller->isScreenSource()) << "no change of source during a stream";
    EXPECT_EQ(screen->stops, 0);
}

TEST_F(CameraAblyControllerScreenTest, StoredPQModeGivesPQTransport)
{
    struct Case {
        ScreenHDR stored;
        bool hdrFrames;
        bool pq;
    };
    // PQ needs both the stored mode and HDR frames: stored pq with HDR gives true, stored hlg with
    // HDR gives false, and stored pq without HDR gives false.
    for (const Case c : {Case{ScreenHDR::pq, true, true}, Case{ScreenHDR::hlg, true, false},
                         Case{ScreenHDR::pq, false, false}}) {
        // Saved before the screen reports, so the pass is judged by its own mode and not by the
        // previous one.
        ScreenHDR::save(c.stored, defaults);
        controller->setScreenSource(true);
        screen->ready(true, c.hdrFrames);
        EXPECT_EQ(controller->usesScreenPQ(), c.pq) << c.stored.rawValue() << " hdr=" << c.hdrFrames;
        controller->toggleStreaming();
        ASSERT_FALSE(capture->started.empty());
        EXPECT_EQ(capture->started.back().pqEnabled, c.pq) << c.stored.rawValue();
        // Stops the stream again. Without this the next pass's toggle would be a stop, and
        // started.back() would still show the previous pass's configuration.
        controller->toggleStreaming();
    }
    // The camera is never PQ by the screen's setting.
    controller->setScreenSource(false);
    EXPECT_FALSE(controller->usesScreenPQ());
}

TEST_F(CameraAblyControllerScreenTest, BackToTheCameraStopsTheScreen)
{
    controller->setScreenSource(true);
    screen->ready(true, true);
    // Nothing streams here, so the change of preset is accepted. It stops the running screen once,
    // and leaving the screen below brings the count to 2.
    controller->setStreamingQuality(StreamingQualityPreset::mobile);
    EXPECT_EQ(screen->stops, 1) << "a new preset asks for the screen again";

    controller->setScreenSource(false);
    EXPECT_EQ(screen->stops, 2);
    // HLG was on because the screen reported HDR frames, so it goes off with the screen.
    EXPECT_FALSE(controller->isHLGEnabled());
    EXPECT_EQ(capture->externalScreen.back(), Screen(false, false));
    controller->toggleStreaming();
    // The count runs from the beginning of the test, so one request covers the preset change, the
    // switch back and this start together.
    EXPECT_EQ(profiles, 1) << "the camera is sized again";
}

} // namespace
} // namespace velmora
