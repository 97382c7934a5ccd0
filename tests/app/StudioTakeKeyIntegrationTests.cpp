// The camera screen's record key over the app's one studio recording, as AppObjects wires it:
// the screen and the camera controller share the studio takes of one RecordingController,
// whose takes go to the web-API stand-in's studio endpoints. The key starts a take filed
// under the camera's studio, the camera's own recording leaves that take alone, the key ends
// it, and a take that cannot start says why on the screen. Two presses before the take has
// a picture fragment leave no take at all: nothing on the studio or the disk, nothing shown.
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/CaptureRecordingSink.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/StudioTakeStatusView.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "base/MainQueue.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/control/StudioTakesRig.h"
#include "tests/support/TestPattern.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QTest>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Role = ControlBarKey::Role;

class StudioTakeKey : public ::testing::Test, protected test::StudioTakesRig {
protected:
    void SetUp() override
    {
        test::ensureMidnightApplication();
        testing::QtTestLoop::install();
        MainQueue::drain();
        ASSERT_NE(standIn.port(), 0);
        RecordingCMAFConfig::setVideoSize({320, 240}); // the pictures fed below
    }
    void TearDown() override
    {
        screen.reset();
        stopStudio();
        RecordingCMAFConfig::setVideoSize({});
    }
    // The objects as the app makes them, the record key's screen on show.
    void start(RecordingController::RecorderFactory factory = {})
    {
        startStudio(std::move(factory));
        controller->setRedeemedStreamId(std::string("acme/cam-a"));

        CameraScreen::Models models;
        models.controller = controller.get();
        models.session = &session;
        models.cameraManager = &camera;
        models.studioTakes = takes;
        models.defaults = &defaults;
        screen = std::make_unique<CameraScreen>(std::move(models));
        screen->resize(1000, 680);
        screen->show();
        screen->refresh();
    }
    MidnightKeyButton* recordKey()
    {
        screen->refresh();
        QCoreApplication::processEvents();
        return screen->view().controlBar()->key(Role::record);
    }
    // Camera pictures through the capture's recording sink, as the camera delivers them:
    // one second's worth, so the take holds a picture fragment once it stops (the encoder
    // drops its first half second).
    void feedPictures()
    {
        auto sink = takes->sink().lock();
        ASSERT_TRUE(sink);
        for (int i = 0; i < 30; ++i) {
            SampleTiming timing;
            timing.presentationTimeStamp = MediaTime(1000 + i, 30);
            sink->appendVideo(SampleBuffer::makeImage(test::movingPattern(320, 240, PixelFormat::nv12VideoRange, i), timing));
        }
    }
    void pressRecord()
    {
        MidnightKeyButton* key = recordKey();
        ASSERT_NE(key, nullptr) << "the camera screen shows no record key";
        QTest::mouseClick(key, Qt::LeftButton, {}, key->rect().center());
        screen->refresh();
    }

    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    DeviceSession session{DeviceSession::Dependencies{&store, &defaults, [] { return CameraShareClient::standard(); }, "web.example.com"}};
    CameraManager camera{std::make_shared<testing::FakeCaptureDeviceProvider>(), defaults};
    std::unique_ptr<CameraScreen> screen;
};

TEST_F(StudioTakeKey, StartsAndEndsTheAppsTakeWhichTheCamerasRecordingLeavesAlone)
{
    start();
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    ASSERT_EQ(recording->run().phase, RecordingPhase::recording) << recording->run().lastError.value_or("");
    ASSERT_TRUE(recording->identity());
    EXPECT_EQ(recording->identity()->slug, "acme") << "filed under the camera's studio";
    ASSERT_NE(recordKey(), nullptr);
    EXPECT_EQ(recordKey()->text(), "Stop recording");

    // The camera's own recording starting and stopping does not end the key's take.
    capture->state.isRecording = true;
    controller->applyCaptureState(capture->state);
    capture->state.isRecording = false;
    controller->applyCaptureState(capture->state);
    MainQueue::drain();
    EXPECT_EQ(recording->run().phase, RecordingPhase::recording) << "the camera's recording ended the key's take";

    const std::string participant = recording->identity()->participantId;
    ASSERT_NO_FATAL_FAILURE(feedPictures());
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    ASSERT_TRUE(test::waitUntil([&] {
        MainQueue::drain();
        return recording->run().phase != RecordingPhase::recording;
    })) << "the key did not end the take";
    EXPECT_TRUE(test::waitUntil([&] { return standIn.studio().files("acme", participant).count("_ended") == 1; }))
        << "the ended take is sealed on the studio";
    ASSERT_NE(recordKey(), nullptr);
    EXPECT_EQ(recordKey()->text(), "Record");
}

// The key pressed twice before the camera's first pictures made a fragment: the take ends
// quietly. The studio never hears of it, its folder goes, the screen shows neither an error nor
// a take to upload, and the key is ready for the next take, which records as ever.
TEST_F(StudioTakeKey, TwoPressesBeforeAnyPictureLeaveNoTakeAndNoError)
{
    start();
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    ASSERT_EQ(recording->run().phase, RecordingPhase::recording) << recording->run().lastError.value_or("");
    const std::string participant = recording->identity()->participantId;
    const auto folder = root() / "acme" / participant;
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    ASSERT_TRUE(test::waitUntil([&] {
        MainQueue::drain();
        return recording->uploadingInBackground() == 0;
    })) << "the empty take was never let go";
    MainQueue::drain();
    EXPECT_EQ(recording->run().phase, RecordingPhase::idle) << "the snapshot still speaks for a take that is none";
    ASSERT_NE(recordKey(), nullptr);
    EXPECT_EQ(recordKey()->text(), "Record");
    EXPECT_TRUE(StudioTakeStatusView::rowsFor(recording->run()).empty()) << "the screen shows a take that is none";
    EXPECT_FALSE(recording->run().lastError);
    EXPECT_FALSE(recording->run().localCopyError);
    EXPECT_TRUE(screen->model().statusToasts().toasts().empty());
    EXPECT_TRUE(standIn.studio().putOrder("acme", participant).empty()) << "the studio heard of the empty take";
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the empty take's folder stayed";

    // The next take, with pictures, is sealed on the studio under a name of its own.
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    ASSERT_EQ(recording->run().phase, RecordingPhase::recording);
    const std::string next = recording->identity()->participantId;
    EXPECT_NE(next, participant);
    ASSERT_NO_FATAL_FAILURE(feedPictures());
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    EXPECT_TRUE(test::waitUntil([&] {
        MainQueue::drain();
        return recording->run().isFinalized;
    })) << "the next take was not sealed";
    EXPECT_EQ(standIn.studio().files("acme", next).count("_ended"), 1u);
}

TEST_F(StudioTakeKey, ATakeThatCannotStartSaysWhyOnTheScreen)
{
    start([](CMAFRecorder::Options) -> Result<std::shared_ptr<CMAFRecorder>> { return Error{"Test", 1, "No encoder here."}; });
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    EXPECT_EQ(recording->run().phase, RecordingPhase::idle);
    const auto& toasts = screen->model().statusToasts().toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "No encoder here.");
}

// The key records the camera itself as well (its movie goes to the save panel): one press
// starts the take and the camera's recording, the next ends both.
TEST_F(StudioTakeKey, RecordsTheCameraAlongWithTheTake)
{
    start();
    capture->recordingSettles = false; // the capture's report is applied below, as it arrives
    ASSERT_NO_FATAL_FAILURE(pressRecord());
    EXPECT_EQ(capture->recordingStarts, 1);
    ASSERT_EQ(recording->run().phase, RecordingPhase::recording) << recording->run().lastError.value_or("");
    capture->state.isRecording = true;
    controller->applyCaptureState(capture->state);
    ASSERT_NE(recordKey(), nullptr);
    EXPECT_EQ(recordKey()->text(), "Stop recording");

    ASSERT_NO_FATAL_FAILURE(pressRecord());
    EXPECT_EQ(capture->recordingStops, 1);
    ASSERT_TRUE(test::waitUntil([&] {
        MainQueue::drain();
        return recording->run().phase != RecordingPhase::recording;
    })) << "the key did not end the take";
    capture->state.isRecording = false;
    controller->applyCaptureState(capture->state);
    EXPECT_EQ(recordKey()->text(), "Record");
}

} // namespace
} // namespace velmora
