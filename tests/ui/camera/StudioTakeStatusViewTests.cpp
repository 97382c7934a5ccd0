// The studio take's state over the camera screen: each state a take goes through (an earlier
// run's resumed takes among them) drawn on the real camera screen (ready share, live share's
// chrome) at the window's default and smallest sizes, what each row says, that the plate stays
// clear of the control bar, and that nothing shows with nothing to say. Screenshots go to <build>/tests/ui/camera/screenshots/.
#include "Velmora/ui/camera/StudioTakeStatusView.h"

#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QDir>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Tone = StudioTakeStatusView::Tone;

// Paints a sky gradient into a 960 by 540 image and shows it on a label that stretches it, so one
// picture fills the screen at both tested sizes. The label has no parent here; the fixture hands
// it to the camera screen through its parts.
QWidget* skyPictureStandIn()
{
    QImage image(960, 540, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 540);
    sky.setColorAt(0, QColor(70, 110, 160));
    sky.setColorAt(0.6, QColor(190, 170, 140));
    sky.setColorAt(1, QColor(60, 70, 50));
    painter.fillRect(image.rect(), sky);
    // Painting ends before the image is turned into a pixmap, so the image is not read while a
    // painter is still open on it.
    painter.end();
    auto* label = new QLabel;
    label->setPixmap(QPixmap::fromImage(image));
    label->setScaledContents(true);
    return label;
}

// A take caught partway, which the states below adjust. Its numbers are chosen to be checked in
// the rows: 83 seconds reads as 01:23, and 9 of 12 chunks is a progress of 0.75.
RecordingRunSnapshot take(RecordingPhase phase)
{
    RecordingRunSnapshot run;
    run.phase = phase;
    run.displayName = "Cam_A";
    run.elapsed = 83;
    run.recordedChunks = 12;
    run.uploadedChunks = 9;
    return run;
}

// One run and the exact rows it must give, in order. The name also goes into the screenshot's file
// name, so two states with the same name would overwrite each other's picture.
struct State {
    const char* name;
    RecordingRunSnapshot run;
    std::vector<StudioTakeStatusView::Row> rows;
};

// Builds the list anew on each call. A row is its text, its tone and its progress as a fraction;
// the progress is left empty where the row has none.
std::vector<State> states()
{
    std::vector<State> all;
    all.push_back({"recording", take(RecordingPhase::recording),
                   {{"Recording · Cam_A · 01:23", Tone::recording, {}}, {"9 of 12 chunks uploaded", Tone::note, {}}}});
    // The counts are those of the recording state, but once the phase is completed they move into
    // a single row that carries the progress, 9 / 12 = 0.75.
    all.push_back({"uploading", take(RecordingPhase::completed),
                   {{"Uploading · Cam_A · 9 of 12 chunks uploaded", Tone::progress, 0.75}}});
    // Full counts and the finalized flag together give the sealed row; the saved path adds a
    // second row of its own.
    auto sealed = take(RecordingPhase::completed);
    sealed.uploadedChunks = 12;
    sealed.isFinalized = true;
    sealed.localCopyPath = "/home/ana/Videos/KIVO Recordings/Cam_A-1765000000123.mp4";
    all.push_back({"sealed", sealed,
                   {{"Sealed · Cam_A · all 12 chunks uploaded", Tone::done, {}},
                    {"Local copy saved to /home/ana/Videos/KIVO Recordings/Cam_A-1765000000123.mp4", Tone::done, {}}}});
    // Three rows in a fixed order: what was lost, then the upload that still goes on, then the
    // error text as it came.
    auto incomplete = take(RecordingPhase::completed);
    incomplete.isIncomplete = true;
    incomplete.lastError = "Failed to stage fragment video_00003_2000.m4s: No space left on device";
    all.push_back({"incomplete", incomplete,
                   {{"Incomplete · Cam_A · parts of the take were lost", Tone::problem, {}},
                    {"Uploading what was kept · 9 of 12 chunks uploaded", Tone::progress, 0.75},
                    {"Failed to stage fragment video_00003_2000.m4s: No space left on device", Tone::problem, {}}}});
    // An error during recording adds a row at the end and leaves the two recording rows as they
    // were.
    auto retrying = take(RecordingPhase::recording);
    retrying.lastError = "Retrying upload — nothing is lost (12s)";
    all.push_back({"error", retrying,
                   {{"Recording · Cam_A · 01:23", Tone::recording, {}},
                    {"9 of 12 chunks uploaded", Tone::note, {}},
                    {"Retrying upload — nothing is lost (12s)", Tone::problem, {}}}});
    // The next take runs while the stopped one's upload goes on.
    auto next = take(RecordingPhase::recording);
    // With no chunks recorded yet the new take gets no chunk row, rather than one saying 0 of 0.
    // The earlier take's row has its own progress, 3 / 12 = 0.25.
    next.elapsed = 4;
    next.recordedChunks = 0;
    next.uploadedChunks = 0;
    next.backgroundUploads = {BackgroundUpload{"Cam_A", 12, 3, false}};
    all.push_back({"background-upload", next,
                   {{"Recording · Cam_A · 00:04", Tone::recording, {}},
                    {"Earlier take · Cam_A · 3 of 12 chunks uploaded", Tone::progress, 0.25}}});
    // An earlier run's interrupted takes, resumed at this start: uploading, then their ends.
    const auto resumed = [](std::string id, std::int64_t recorded, std::int64_t uploaded, bool isSealed = false,
                            bool isIncomplete = false, bool isRetrying = false, std::optional<std::string> failure = {}) {
        return ResumedUpload{std::move(id), recorded, uploaded, isSealed, isIncomplete, isRetrying, std::move(failure)};
    };
    // The run's own fields stay at their defaults, so the resumed upload is the sole row.
    RecordingRunSnapshot resuming;
    resuming.resumedUploads = {resumed("harbour/cam-z-1765000000000", 8, 2)};
    all.push_back({"resumed-uploading", resuming,
                   {{"Resuming upload · harbour/cam-z-1765000000000 · 2 of 8 chunks uploaded", Tone::progress, 0.25}}});
    // A large staging is read and checked before its upload starts.
    RecordingRunSnapshot checking;
    checking.resumedUploads = {resumed("harbour/cam-z-1765000000000", 0, 0)};
    // While checking, the progress comes from the checked and staged fragments, 75 / 300 = 0.25.
    // The chunk counts are still 0 of 0 and are not shown.
    checking.resumedUploads[0].isChecking = true;
    checking.resumedUploads[0].checkedFragments = 75;
    checking.resumedUploads[0].stagedFragments = 300;
    all.push_back({"resumed-checking", checking,
                   {{"Checking interrupted take · harbour/cam-z-1765000000000 · 75 of 300 chunks checked", Tone::progress,
                     0.25}}});
    RecordingRunSnapshot resumedEnds;
    // The second take is both sealed and incomplete, and incomplete is what its row says. The
    // third keeps its progress of 1 / 6 while retrying, in the problem tone. The fourth shows its
    // failure in place of any counts.
    resumedEnds.resumedUploads = {resumed("harbour/cam-z-1", 8, 8, true), resumed("harbour/cam-z-2", 5, 5, true, true),
                                  resumed("harbour/cam-z-3", 6, 1, false, false, true),
                                  resumed("harbour/cam-z-4", 0, 0, false, false, false, "Permission denied")};
    resumedEnds.localCopyPath = "/home/ana/Videos/KIVO Recordings/cam-z-1.mp4";
    all.push_back({"resumed-ends", resumedEnds,
                   {{"Resumed take sealed · harbour/cam-z-1 · all 8 chunks uploaded", Tone::done, {}},
                    {"Resumed take incomplete · harbour/cam-z-2 · damaged parts left out", Tone::problem, {}},
                    {"Resuming upload · harbour/cam-z-3 · 1 of 6 chunks uploaded · retrying", Tone::problem, 1.0 / 6},
                    {"Resumed upload failed · harbour/cam-z-4 · Permission denied", Tone::problem, {}},
                    {"Local copy saved to /home/ana/Videos/KIVO Recordings/cam-z-1.mp4", Tone::done, {}}}});
    // The idle phase silences the name, time and counts that take() filled in, so the failed copy
    // stands alone.
    auto failedCopy = take(RecordingPhase::idle);
    failedCopy.localCopyError = "Not enough disk space on Data: needs about 1.2 GB, 300 MB free.";
    all.push_back({"local-copy-failed", failedCopy,
                   {{"Local copy failed: Not enough disk space on Data: needs about 1.2 GB, 300 MB free.", Tone::problem, {}}}});
    return all;
}

// Holds a real camera screen with the status view laid over it. Members are destroyed in reverse
// order, so the screen goes before the model, services, clock and defaults it was built on.
class StudioTakeStatusViewTest : public ::testing::Test {
protected:
    StudioTakeStatusViewTest()
    {
        // Qt needs its application object before the first widget. The screen is held by pointer
        // and built below, after this call.
        test::ensureMidnightApplication();
        CameraScreenInputs in;
        in.record = test::openShareRecord();
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        in.studioTakeAvailable = true;
        CameraScreenView::Parts parts;
        parts.picture = skyPictureStandIn();
        parts.reduceMotion = true;
        parts.defaults = &defaults;
        view = std::make_unique<CameraScreenView>(model, parts);
        // Connected once the screen exists and before the model appears, so changes made while
        // appearing already refresh the screen.
        model.onChange = [this] { view->refresh(); };
        model.appear(in);
        // The screen is the parent and deletes this view; the fixture's raw pointer must not be
        // deleted.
        status = new StudioTakeStatusView(view.get());
    }
    // The screen is destroyed before the model, so the callback is dropped first; otherwise a late
    // change would refresh a screen that is gone.
    ~StudioTakeStatusViewTest() override { model.onChange = nullptr; }

    // Pending events run first, so layout work posted by setRun is done before the picture is
    // taken. A picture that cannot be written fails the test.
    void shoot(const std::string& name)
    {
        QCoreApplication::processEvents();
        const QImage image = test::renderOver(*view, Qt::black);
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/camera/screenshots";
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + "/studio-take-" + QString::fromStdString(name) + ".png")) << name;
    }

    // Declared ahead of the defaults, whose file path is built from it.
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir / "defaults.json"};
    TestClock clock;
    test::FakeCameraScreenServices services;
    // Work handed to the executor runs at once on the calling thread, so no event loop is needed
    // for it.
    CameraScreenModel model{CameraScreenModel::Dependencies{&clock, [](std::function<void()> work) { work(); }, &services}};
    std::unique_ptr<CameraScreenView> view;
    StudioTakeStatusView* status = nullptr;
};

TEST_F(StudioTakeStatusViewTest, EachStateIsSaidAndDrawnClearOfTheControlBarAtBothSizes)
{
    for (const QSize size : {QSize(1000, 680), QSize(720, 540)}) {
        view->resize(size);
        view->show();
        for (const State& state : states()) {
            SCOPED_TRACE(std::string(state.name) + " at " + std::to_string(size.width()));
            // The same view takes the states one after another, so a row left over from the
            // previous state would show as a mismatch.
            status->setRun(state.run);
            EXPECT_EQ(status->rows(), state.rows);
            ASSERT_TRUE(status->isVisible());
            const QRect plate = status->geometry();
            EXPECT_TRUE(view->rect().contains(plate)) << "inside the screen";
            ASSERT_TRUE(view->controlBar());
            // The plate's geometry is already in the screen's coordinates, being its direct child.
            // The bar is mapped into them too, or the two rectangles could not be compared.
            const QRect bar(view->controlBar()->mapTo(view.get(), QPoint()), view->controlBar()->size());
            EXPECT_FALSE(plate.intersects(bar)) << "clear of the control bar";
            // At least 20 pixels a row: the five rows of the resumed ends need a plate of 100 or
            // more.
            EXPECT_GE(plate.height(), int(state.rows.size()) * 20);
            // The left limit is 511, which on the 720 wide screen leaves the plate at most 209
            // pixels.
            EXPECT_GE(plate.left(), 18 + 485 + 8) << "clear of the widest toast on the left";
            shoot(std::string(state.name) + "-" + std::to_string(size.width()));
        }
    }
}

TEST_F(StudioTakeStatusViewTest, NothingShowsWithNothingToSay)
{
    view->resize(1000, 680);
    view->show();
    // Shown first with a running take, so the check below proves that the view hides itself and
    // was not merely hidden from the start.
    status->setRun(take(RecordingPhase::recording));
    ASSERT_TRUE(status->isVisible());
    RecordingRunSnapshot idle;
    // A watch address alone is nothing to say: it gives no row.
    idle.watchURL = "https://example.com/watch/acme/cam";
    status->setRun(idle);
    EXPECT_TRUE(status->rows().empty());
    EXPECT_FALSE(status->isVisible());
}

} // namespace
} // namespace velmora
