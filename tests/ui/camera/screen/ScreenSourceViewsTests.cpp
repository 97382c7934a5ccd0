// The screen source views over the screen capture with a fake backend and picker: the message
// follows the capture's error, the key opens the picker, the note follows the stored HDR mode,
// Cancel exists only when asked for, and the preview comes with readiness and goes at stop;
// the preview shows the capture's frames, the newest preview takes them over, and going away
// clears the picture.

#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/media/display/PictureDisplayView.h"
#include "Velmora/ui/camera/screen/ScreenPreview.h"
#include "Velmora/ui/camera/screen/ScreenSelection.h"
#include "Velmora/ui/camera/screen/ScreenSourceView.h"
#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/FakeScreenCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>

namespace velmora {
namespace {

// Runs a ScreenCapture on a fake backend, a fake picker and a test clock, and checks what the
// selection, preview and source views show at each stage. The views in a test share the fixture's
// capture, so a change made through the picker, a delivered frame or stop() reaches them through
// it. Frames enter through the fake stream, and the capture's work also passes through the main
// queue, so tests drain or settle before they look at a result.
const ScreenContent display{ScreenContent::Kind::display, 0, "Screen 1", 0, 0, 1920, 1080, 0};

// Samples differ only in the status attached to them: picture and times are the same for each
// call, so a test can feed complete and idle frames without the picture changing.
SampleBufferRef screenSample(ScreenFrameStatus status)
{
    auto picture = PixelBuffer::create(64, 36, PixelFormat::bgra);
    // Rows are filled by stride, not by width, so any padding at a row's end is set too. Every
    // byte is 180, which makes blue, green and red equal.
    for (int y = 0; y < 36; ++y)
        std::memset(picture->plane(0).data + std::size_t(y) * picture->plane(0).stride, 180, picture->plane(0).stride);
    return SampleBuffer::makeImage(picture, {MediaTime(1, 60), MediaTime(7, 60), MediaTime::invalid()},
                                   {{screenFrameStatusKey, std::int64_t(status)}});
}

class ScreenSourceViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureMidnightApplication();
        defaults_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
        // Stored before the capture is created, so each test starts from SDR whatever the default
        // mode is.
        ScreenHDR::save(ScreenHDR::off, *defaults_);
        capture_ = ScreenCapture::create(backend_, picker_, clock_, *defaults_);
    }
    void TearDown() override
    {
        // Stopped and drained here because the members are still alive: work left on the main
        // queue could otherwise run after the objects it uses are gone.
        capture_->stop();
        MainQueue::drain();
    }
    void settle()
    {
        // Each round syncs the streams before draining, so what a stream's queue posts to the main
        // queue runs in the same round. The second round picks up work that the first drain handed
        // back to a stream.
        for (int i = 0; i < 2; ++i) {
            for (auto& s : backend_.streams)
                s->syncQueue();
            MainQueue::drain();
        }
    }
    // Picks the display and feeds frames until the first preview frame makes the capture ready.
    void startAndBecomeReady()
    {
        capture_->presentPicker(StreamingQualityPreset::wifi);
        picker_.choose(display);
        // The choice must be handled before the next line, since back() needs a stream to exist.
        MainQueue::drain();
        auto stream = backend_.streams.back();
        stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
        settle();
        // Readiness takes time as well as a frame: up to four idle frames follow, with the clock
        // moved one frameInterval after each. The loop may end without readiness, so callers
        // assert ready() themselves.
        for (int i = 0; i < 4 && !capture_->ready(); ++i) {
            stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::idle));
            clock_.advance(ScreenCapture::frameInterval);
            settle();
        }
    }

    // Members are destroyed in reverse order, so the fixture lets go of the capture before the
    // picker, backend, clock and defaults it was created with. Keep capture_ last.
    test::TemporaryDirectory dir_;
    std::unique_ptr<UserDefaults> defaults_;
    TestClock clock_;
    test::FakeScreenCaptureBackend backend_;
    test::FakeScreenContentSharingPicker picker_;
    std::shared_ptr<ScreenCapture> capture_;
};

TEST_F(ScreenSourceViewsTest, MessageFollowsTheErrorAndTheKeyOpensThePicker)
{
    // The empty callback is what leaves the view without a Cancel button.
    ScreenSelection selection(capture_, StreamingQualityPreset::wifi, {}, *defaults_);
    const QString instructions = "Choose a display or window. Nothing is sent until you press Start.";
    EXPECT_EQ(selection.messageText(), instructions);
    EXPECT_EQ(selection.cancelButton(), nullptr);
    selection.resize(520, 460);
    test::saveScreenshot(test::renderOver(selection), "screen-selection");

    capture_->presentPicker(StreamingQualityPreset::wifi);
    picker_.fail({"Picker", 3, "No screens to share."});
    MainQueue::drain();
    ASSERT_TRUE(capture_->error());
    EXPECT_EQ(selection.messageText().toStdString(), *capture_->error());
    selection.resize(340, 460);
    test::saveScreenshot(test::renderOver(selection), "screen-selection-error-narrow");

    // The picker was already presented above, so the click is judged by the increase and not by
    // the total.
    const int presentedBefore = picker_.presentCount;
    // The widget counts as shown and takes the click, but no window appears.
    selection.setAttribute(Qt::WA_DontShowOnScreen);
    selection.show();
    QTest::mouseClick(selection.chooseKey(), Qt::LeftButton);
    MainQueue::drain();
    EXPECT_GT(picker_.presentCount, presentedBefore);
    EXPECT_FALSE(capture_->error());
    EXPECT_EQ(selection.messageText(), instructions);
}

TEST_F(ScreenSourceViewsTest, NoteFollowsTheStoredModeAndCancelOnlyWhenGiven)
{
    EXPECT_EQ(ScreenSelection::note(*defaults_), "Includes screen audio \u00B7 SDR");
    ScreenHDR::save(ScreenHDR::hlg, *defaults_);
    EXPECT_EQ(ScreenSelection::note(*defaults_), "Includes screen audio \u00B7 HDR HLG where supported");
    // Saved before the view is built, so the PQ note is checked through a view and not only
    // through the static call.
    ScreenHDR::save(ScreenHDR::pq, *defaults_);
    int cancels = 0;
    ScreenSelection selection(capture_, StreamingQualityPreset::wifi, [&] { ++cancels; }, *defaults_);
    EXPECT_EQ(selection.noteText(), "Includes screen audio \u00B7 HDR PQ where supported");
    ASSERT_NE(selection.cancelButton(), nullptr);
    selection.setAttribute(Qt::WA_DontShowOnScreen);
    selection.show();
    QTest::mouseClick(selection.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(picker_.presentCount, 0); // Cancel only cancels
}

TEST_F(ScreenSourceViewsTest, PreviewComesWithReadinessAndGoesAtStop)
{
    int made = 0;
    // A plain grey widget stands in for the real preview. The view's parent pointer gives it an
    // owner, and the count shows that several frames still make only one preview.
    ScreenSourceView view(capture_, [&](ScreenCapture&, QWidget* parent) {
        ++made;
        auto* preview = new QWidget(parent);
        // A plain child widget does not paint its palette's background unless this is set.
        preview->setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(180, 180, 180));
        preview->setPalette(palette);
        return preview;
    });
    view.resize(400, 260);
    EXPECT_EQ(view.preview(), nullptr);
    test::saveScreenshot(test::settled(view).grab().toImage(), "screen-source-waiting");
    startAndBecomeReady();
    ASSERT_TRUE(capture_->ready());
    ASSERT_NE(view.preview(), nullptr);
    EXPECT_EQ(made, 1);
    // Child geometry is in the parent's coordinates, so a preview filling the view has exactly its
    // rect: 0, 0, 400 by 260.
    EXPECT_EQ(view.preview()->geometry(), view.rect());
    capture_->stop();
    MainQueue::drain();
    EXPECT_EQ(view.preview(), nullptr);
}

// The centre pixel of the preview's picture: the test frames are grey 180 on black.
int centreGrey(QWidget& widget)
{
    // Green alone is enough because the test frames have equal channels. For a 320 by 180 widget
    // the pixel read is (160, 90).
    return qGreen(widget.grab().toImage().pixel(widget.width() / 2, widget.height() / 2));
}

TEST_F(ScreenSourceViewsTest, PreviewShowsTheCaptureFramesUntilDismantled)
{
    ScreenPreview preview(*capture_);
    // The same 16:9 shape as the 64 by 36 test frames.
    preview.resize(320, 180);
    EXPECT_LT(centreGrey(preview), 10); // black before the first frame
    startAndBecomeReady();
    ASSERT_TRUE(capture_->ready());
    ASSERT_TRUE(preview.displayView()->displayLayer().image());
    EXPECT_NEAR(centreGrey(preview), 180, 6);
    test::saveScreenshot(preview.grab().toImage(), "screen-preview");

    preview.dismantle();
    // Checked without draining the main queue, so the clearing has to happen inside dismantle()
    // itself.
    EXPECT_FALSE(preview.displayView()->displayLayer().image());
    EXPECT_LT(centreGrey(preview), 10); // the last frame is gone at once
}

TEST_F(ScreenSourceViewsTest, NewestPreviewTakesTheFramesAndAGonePreviewDropsThem)
{
    // Construction order matters: the second preview takes the frames over from the first, which
    // stays alive but gets no picture.
    auto first = std::make_unique<ScreenPreview>(*capture_);
    ScreenPreview second(*capture_);
    startAndBecomeReady();
    ASSERT_TRUE(capture_->ready());
    EXPECT_FALSE(first->displayView()->displayLayer().image());
    EXPECT_TRUE(second.displayView()->displayLayer().image());

    // The receiver stays installed after its view has gone; later frames are dropped.
    auto third = std::make_unique<ScreenPreview>(*capture_);
    third.reset();
    ASSERT_TRUE(capture_->onPreview);
    // Called directly, with no stream involved, to reach the receiver of the destroyed preview.
    // The frame must neither touch that view nor fall back to the older one.
    capture_->onPreview(screenSample(ScreenFrameStatus::complete));
    EXPECT_FALSE(first->displayView()->displayLayer().image());
}

TEST_F(ScreenSourceViewsTest, SourceViewShowsThePreviewOverTheBackdropWhileReady)
{
    ScreenSourceView view(capture_);
    view.resize(480, 270);
    const QImage waiting = view.grab().toImage();
    EXPECT_LT(qGreen(waiting.pixel(240, 200)), 40); // only the dark backdrop
    startAndBecomeReady();
    // No factory is passed here, so this checks the default preview's type; a missing preview
    // fails the cast as well.
    ASSERT_NE(dynamic_cast<ScreenPreview*>(view.preview()), nullptr);
    EXPECT_NEAR(centreGrey(view), 180, 6);
    test::saveScreenshot(view.grab().toImage(), "screen-source-live");
    capture_->stop();
    MainQueue::drain();
    EXPECT_EQ(view.preview(), nullptr);
    EXPECT_LT(centreGrey(view), 40);
}

} // namespace
} // namespace velmora
