// The camera screen's handlers on the messaging controller, without a connection: the 31 keys
// of its state, the setters a remote command reaches (and the ones that must fail), the
// getters the capture-context sync reads, and nothing left acting once the screen is gone.
#include "Velmora/ui/camera/CameraControlBridge.h"

#include "Velmora/capture/CameraError.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/control/FakeCaptureContext.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;

// Builds a camera control bridge over a fake device provider, a fake capture context and a test
// clock, then drives it as a remote command would, through the handlers table on the messaging
// controller. The constructor wires controller, manager and screen model, hands them to the
// bridge, and install() must run before a test uses a handler that the bridge supplies. Work given
// to the controller's and model's executors runs inline, so most tests assert straight after a
// call; the one that starts a real capture session pumps the main queue instead. Reads go back
// through getState() or the single getters, and sometimes through the bridge or the manager
// directly.
class CameraControlBridgeTest : public ::testing::Test {
protected:
    CameraControlBridgeTest()
    {
        // The one format, 1280x720 at 15 to 30 fps, sets the limits the tests lean on: 1280x720 at
        // 30 fits, 1920x1080 does not. The only camera is at the back, which makes a request for
        // the front one impossible to meet.
        provider->discovered = {FakeCaptureDeviceProvider::camera("cam-back", "Desk Camera", CaptureDevicePosition::back,
                                                                  CaptureDeviceType::externalCamera,
                                                                  {FakeCaptureDeviceProvider::format(1280, 720, {{15, 30}})}),
                                FakeCaptureDeviceProvider::microphone("mic-a", "Desk Microphone")};
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        // Running the work inline means no queue has to be pumped before a handler's effect can be
        // checked.
        d.mainExecutor = [](std::function<void()> work) { work(); };
        d.capture = capture;
        d.defaults = &defaults;
        controller = std::make_unique<CameraAblyController>(d);
        manager = std::make_unique<CameraManager>(provider, defaults);
        model = std::make_unique<CameraScreenModel>(
            CameraScreenModel::Dependencies{&clock, [](std::function<void()> work) { work(); }, &services});
        // The bridge gets plain pointers to the controller, manager and model and owns none of
        // them; only the provider is shared.
        bridge = std::make_unique<CameraControlBridge>(CameraControlBridge::Objects{controller.get(), manager.get(), model.get(), provider});
        bridge->install();
    }

    // Member order matters: C++ destroys in reverse, so the bridge goes first, then the objects it
    // points to, and the clock, defaults and services outlive the controller and model that hold
    // their addresses.
    TestClock clock;
    test::TemporaryDirectory folder;
    // Needs the folder already constructed, since its path is built from it; a fresh folder per
    // test keeps stored settings from leaking between tests.
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<FakeCaptureDeviceProvider> provider = std::make_shared<FakeCaptureDeviceProvider>();
    std::shared_ptr<test::FakeCaptureContext> capture = std::make_shared<test::FakeCaptureContext>();
    test::FakeCameraScreenServices services;
    std::unique_ptr<CameraAblyController> controller;
    std::unique_ptr<CameraManager> manager;
    std::unique_ptr<CameraScreenModel> model;
    std::unique_ptr<CameraControlBridge> bridge;
};

TEST_F(CameraControlBridgeTest, StateHasItsThirtyOneKeysWithAutomaticManualValues)
{
    const nlohmann::json state = controller->handlers.getState();
    // Asserted rather than expected, because indexing a const JSON object with a key it lacks is
    // undefined in nlohmann::json.
    ASSERT_EQ(state.size(), 31u) << state.dump();
    EXPECT_EQ(state["isoMode"], "auto");
    EXPECT_EQ(state["shutterMode"], "auto");
    EXPECT_EQ(state["whiteBalanceMode"], "auto");
    EXPECT_TRUE(state["iso"].is_null() && state["shutterDenominator"].is_null() && state["whiteBalanceKelvin"].is_null())
        << "automatic values are nulls, not missing keys";
    EXPECT_EQ(state["iris"], "FIXED");
    EXPECT_EQ(state["tint"], 0);
    EXPECT_EQ(state["orientation"], "landscapeLeft");
    EXPECT_EQ(state["frameRate"], 30);
    EXPECT_EQ(state["outputType"], "video");
    EXPECT_EQ(state["videoCodec"], "h264-sdr");
    EXPECT_EQ(state["controlsLocked"], false);
    ASSERT_EQ(state["availableCameras"].size(), 1u);
    EXPECT_EQ(state["availableCameras"][0]["id"], "cam-back");
    EXPECT_EQ(state["availableCameras"][0]["hasLight"], false);
    ASSERT_EQ(state["availableMicrophones"].size(), 1u);
    EXPECT_EQ(state["availableMicrophones"][0]["id"], "mic-a");
}

// Each setter is called with a value and, where it takes one, with nullopt for automatic: ISO,
// shutter and white balance refuse both, so even a return to automatic reports an error.
TEST_F(CameraControlBridgeTest, SettersThatAlwaysFailAndThoseThatChangeNothing)
{
    CameraControlHandlers& h = controller->handlers;
    struct Row {
        const char* name;
        std::function<std::optional<Error>()> call;
        // Empty means the call must return no error; otherwise it is the exact case expected.
        std::optional<CameraError::Case> fails;
    };
    const std::vector<Row> rows = {
        {"ISO 400", [&] { return h.onSetISO(400.0f); }, CameraError::Case::isoUnavailable},
        {"ISO automatic", [&] { return h.onSetISO(std::nullopt); }, CameraError::Case::isoUnavailable},
        {"shutter 1/50", [&] { return h.onSetShutter(50); }, CameraError::Case::shutterUnavailable},
        {"shutter automatic", [&] { return h.onSetShutter(std::nullopt); }, CameraError::Case::shutterUnavailable},
        {"white balance 5600 K", [&] { return h.onSetWhiteBalance(5600); }, CameraError::Case::whiteBalanceUnavailable},
        {"white balance automatic", [&] { return h.onSetWhiteBalance(std::nullopt); }, CameraError::Case::whiteBalanceUnavailable},
        {"torch without a torch", [&] { return h.onSetLight(CameraLightMode::on); }, CameraError::Case::torchUnavailable},
        {"zoom 3x", [&] { return h.onSetZoom(3.0); }, std::nullopt},
        {"exposure bias", [&] { return h.onSetExposureBias(-1.0f); }, std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<Error> error = row.call();
        if (row.fails) {
            ASSERT_TRUE(error.has_value()) << row.name;
            EXPECT_EQ(CameraError::caseOf(*error), row.fails) << row.name;
        } else {
            EXPECT_FALSE(error.has_value()) << row.name;
        }
    }
    // Read once after all rows, so it shows what the whole sequence left behind: zoom 3x returned
    // no error, yet the factor is still 1.0.
    const nlohmann::json state = h.getState();
    EXPECT_EQ(state["lightMode"], "off") << "a failed torch keeps the light mode";
    EXPECT_EQ(state["zoomFactor"], 1.0) << "a remote zoom changes nothing";
}

TEST_F(CameraControlBridgeTest, ScreenChoicesAndGetters)
{
    CameraControlHandlers& h = controller->handlers;
    h.onSetOutputType(CameraOutputType::photo);
    h.onSetFlash(CameraFlashMode::autoMode);
    EXPECT_FALSE(h.onSetHDR(CameraHDRMode::on));
    EXPECT_EQ(h.getOutputType(), CameraOutputType::photo);
    // The HDR choice is kept in two places: the bridge's current() holds what was asked for, while
    // the state reports "off".
    EXPECT_EQ(bridge->current().hdrMode, CameraHDRMode::on);
    const nlohmann::json state = h.getState();
    EXPECT_EQ(state["outputType"], "photo");
    EXPECT_EQ(state["flashMode"], "auto");
    EXPECT_EQ(state["hdrMode"], "off") << "the stream's HDR, not the screen's choice";
    EXPECT_EQ(h.getOrientation(), VideoOrientation::landscapeLeft);
    EXPECT_EQ(h.getFrameRate(), 30);
    // An empty optional is distinct from false, which would claim that the format is unsupported.
    EXPECT_FALSE(h.supportsHDRCapture(1920, 1080, 30).has_value()) << "no camera running: no answer";

    // Front asked on a computer whose only camera is at the back: no error, no switch.
    std::optional<std::optional<Error>> done;
    // The outer optional tells whether the completion ran, the inner one whether it carried an
    // error. It is checked without pumping a queue, so the completion has to run before the call
    // returns.
    h.onSetPosition(CaptureDevicePosition::front, [&](std::optional<Error> e) { done = e; });
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->has_value());
    EXPECT_FALSE(manager->currentCameraID().has_value());
}

TEST_F(CameraControlBridgeTest, HandlersLeftBehindActOnNothingOnceTheScreenIsGone)
{
    CameraControlHandlers& h = controller->handlers;
    // These are copies of the std::function objects, standing in for a caller that still holds a
    // handler when the bridge is destroyed.
    auto getState = h.getState;
    auto setFlash = h.onSetFlash;
    bridge.reset();
    EXPECT_TRUE(getState().empty());
    setFlash(CameraFlashMode::on); // must not touch freed memory (the sanitizer build checks)
    // Clears the screen's entries, so getState becomes an empty function, but leaves
    // onSetCaptureProfile set.
    h.removeScreenHandlers();
    EXPECT_FALSE(h.getState);
    EXPECT_TRUE(h.onSetCaptureProfile) << "a stream started from another screen still sizes the camera";
}

TEST_F(CameraControlBridgeTest, AStreamLargerThanAnyCameraFormatKeepsTheCameraAndStarts)
{
    std::optional<Result<void>> running;
    manager->ensureSessionRunning(std::nullopt, std::nullopt, [&](Result<void> r) { running = r; });
    // The session reports back later, through the main queue, so the queue is pumped until the
    // result arrives or 30 seconds pass.
    ASSERT_TRUE(MainQueue::runUntil([&] { return running.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(*running) << running->error().message;
    CameraControlHandlers& h = controller->handlers;
    // No error comes back although 1920x1080 exceeds the only format; the width read next is still
    // 1280. The 1280x720 request that follows matches the format exactly and becomes the current
    // profile.
    EXPECT_FALSE(h.onSetCaptureProfile(1920, 1080, 30)) << "a 720p camera must not stop a 1080p stream";
    ASSERT_TRUE(manager->currentCaptureProfile().has_value());
    EXPECT_EQ(manager->currentCaptureProfile()->width, 1280) << "the camera keeps the format it has";
    EXPECT_FALSE(h.onSetCaptureProfile(1280, 720, 30));
    EXPECT_EQ(manager->currentCaptureProfile(), (CaptureProfile{1280, 720, 30}));
    manager->stopSession();
}

} // namespace
} // namespace velmora
