// The camera screen as the app builds it from its objects (CameraScreen::Models), over a fake
// camera provider: a front camera's picture is shown mirrored and a back camera's as it is,
// following a switch between them, while the session's picture (what the stream gets) stays as
// the camera made it; the app's permissions view opens from the settings panel; and a
// minimised window keeps the screen's handlers.
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraPermissionsSheet.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/CameraSettingsPanel.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/CameraManagerWaits.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/capture/HalvesPicture.h"
#include "tests/support/control/FakeCaptureContext.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace velmora {
namespace {

using F = testing::FakeCaptureDeviceProvider;
using Preview = CameraPreviewLayer::PreviewWidget;

// Access is granted: no desktop portal is asked.
class Granted final : public CaptureAuthorization {
public:
    Status status(CaptureMediaType) override { return Status::authorized; }
    void requestAccess(CaptureMediaType, std::function<void(bool)> done) override { done(true); }
};


class CameraScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureMidnightApplication();
        provider->discovered = {F::camera("face", "Front Camera", CaptureDevicePosition::front, CaptureDeviceType::builtInWideAngleCamera),
                                F::camera("desk", "Desk Camera", CaptureDevicePosition::back, CaptureDeviceType::externalCamera),
                                F::microphone("mic", "Microphone")};
        provider->defaultAudioID = "mic";
        std::optional<Result<void>> started;
        camera.ensureSessionRunning("face", "mic", [&](Result<void> r) { started = r; });
        ASSERT_TRUE(MainQueue::runUntil([&] { return started.has_value(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(*started) << started->error().message;
        ASSERT_EQ(camera.currentPosition(), CaptureDevicePosition::front);
    }
    void TearDown() override
    {
        screen.reset();
        controller.reset();
        camera.stopSession();
        MainQueue::drain();
    }
    void show(std::function<QWidget*(std::function<void()>)> makePermissionsView = {})
    {
        CameraAblyController::Dependencies d;
        d.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
        d.capture = capture;
        d.defaults = &defaults;
        controller = std::make_unique<CameraAblyController>(d);
        CameraScreen::Models models;
        models.controller = controller.get();
        models.session = &session;
        models.cameraManager = &camera;
        models.defaults = &defaults;
        models.makePermissionsView = std::move(makePermissionsView);
        screen = std::make_unique<CameraScreen>(std::move(models));
        screen->resize(640, 320);
        screen->show();
        screen->refresh();
    }
    Preview& preview() { return *static_cast<Preview*>(screen->view().picture()); }
    // The picture as the screen shows it, once a new one from `device` has been drawn.
    QImage shownPicture(const std::string& device)
    {
        const auto painted = preview().paintedFrames();
        EXPECT_TRUE(provider->push(device, test::halvesPicture()));
        QElapsedTimer timer;
        timer.start();
        while (preview().paintedFrames() <= painted && timer.elapsed() < 10000) {
            preview().grab();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_GT(preview().paintedFrames(), painted) << "no picture drawn";
        preview().finishConversions();
        return preview().grab().toImage();
    }

    test::TemporaryDirectory home;
    UserDefaults defaults{home / "defaults.json"};
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    DeviceSession session{DeviceSession::Dependencies{&store, &defaults, [] { return CameraShareClient::standard(); }, "web.example.com"}};
    std::shared_ptr<F> provider = std::make_shared<F>();
    CameraManager camera{provider, defaults, std::make_shared<Granted>()};
    std::shared_ptr<test::FakeCaptureContext> capture = std::make_shared<test::FakeCaptureContext>();
    std::unique_ptr<CameraAblyController> controller;
    std::unique_ptr<CameraScreen> screen;
};

TEST_F(CameraScreenTest, AFrontCamerasPictureIsShownMirroredAndTheSessionsIsNot)
{
    std::mutex mutex;
    SampleBufferRef sessionPicture; // what the session hands every consumer (the stream's side)
    const int observer = camera.captureSession()->addVideoObserver([&](const SampleBufferRef& buffer) {
        std::lock_guard lock(mutex);
        sessionPicture = buffer;
    });
    show();
    ASSERT_TRUE(preview().isMirrored());
    const QImage front = shownPicture("face");
    EXPECT_LT(front.pixelColor(40, 160).lightness(), 30) << "the camera's right half shows on the left";
    EXPECT_GT(front.pixelColor(600, 160).lightness(), 200);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(sessionPicture);
        const auto& luma = sessionPicture->imageBuffer()->plane(0);
        EXPECT_EQ(luma.data[8], 235) << "the session's picture keeps its left on the left";
    }

    // Switching to the back camera: the screen follows at its next reading.
    ASSERT_TRUE(test::switchAndWait(camera, false, "desk"));
    ASSERT_EQ(camera.currentPosition(), CaptureDevicePosition::back);
    screen->refresh();
    EXPECT_FALSE(preview().isMirrored());
    const QImage back = shownPicture("desk");
    EXPECT_GT(back.pixelColor(40, 160).lightness(), 200);
    EXPECT_LT(back.pixelColor(600, 160).lightness(), 30);
    camera.captureSession()->removeVideoObserver(observer);
}

TEST_F(CameraScreenTest, TheSettingsPanelOpensThePermissionsViewTheAppLends)
{
    bool done = false;
    std::function<void()> finish;
    show([&](std::function<void()> onDone) -> QWidget* {
        finish = [&done, onDone] {
            done = true;
            onDone();
        };
        return new QWidget;
    });
    CameraScreenModel& model = screen->model();
    model.setShowSettings(true);
    ASSERT_NE(screen->view().settingsPanel(), nullptr);
    QWidget* row = screen->view().settingsPanel()->permissionsRow();
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    ASSERT_NE(screen->view().permissionsSheet(), nullptr);
    ASSERT_TRUE(finish);
    const int revision = model.deviceCatalogRevision();
    finish(); // the view's "Continue"
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(done);
    EXPECT_EQ(screen->view().permissionsSheet(), nullptr);
    EXPECT_EQ(model.deviceCatalogRevision(), revision + 1);
}

// A minimised window hides its widgets spontaneously: the screen keeps its handlers on the
// controller (the operator keeps control, the stream keeps the screen's capture session), so
// there is nothing to bring back on restore. The shell taking the screen away removes them.
TEST_F(CameraScreenTest, MinimisingTheWindowIsNotLeavingTheScreen)
{
    show();
    ASSERT_TRUE(controller->handlers.getCaptureSession);
    const auto teardowns = [](const test::LogCapture& log) {
        int n = 0;
        for (const auto& line : log.lines())
            n += line.find("[Duplex] local teardown") != std::string::npos ||
                 line.find("syncCaptureContext session=nil") != std::string::npos;
        return n;
    };
    {
        test::LogCapture log;
        screen->showMinimized();
        QCoreApplication::processEvents();
        ASSERT_TRUE(screen->isMinimized());
        EXPECT_TRUE(controller->handlers.getCaptureSession) << "minimising took the screen's handlers away";
        EXPECT_TRUE(controller->handlers.onViewerMessage);
        screen->showNormal();
        QCoreApplication::processEvents();
        EXPECT_TRUE(controller->handlers.getCaptureSession);
        EXPECT_EQ(teardowns(log), 0) << "the call was left or the stream lost its capture session";
    }
    test::LogCapture log;
    screen->hide();
    EXPECT_FALSE(controller->handlers.getCaptureSession);
    EXPECT_FALSE(controller->handlers.onViewerMessage);
    EXPECT_EQ(teardowns(log), 2);
    screen->show();
    EXPECT_TRUE(controller->handlers.getCaptureSession);
}

} // namespace
} // namespace velmora
