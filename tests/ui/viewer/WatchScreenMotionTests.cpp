// How the viewer screen moves: the docked chrome's fades (a click in and out, the hide timer's
// ease-out), the black cover lifting at the first picture, the fit/fill switch, the session
// overlay, the full player's curves (a click, a resize, the double-click zoom), the chat bar
// and the toasts; none of it with reduce motion. The pointer on a desktop: a move brings the
// hidden controls back and a rest on a key keeps them, so the first click on a key works; the
// chat-name prompt takes the keys. Offscreen; every motion is paused and set to a time, so
// nothing depends on how fast the machine draws. Screenshots of the steps, at two window sizes,
// go to <build>/tests/ui/viewer/screenshots/motion-*.png.
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightSpring.h"
#include "Velmora/ui/viewer/views/SessionOverlay.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/ViewerLiveBadge.h"
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"
#include "Velmora/ui/viewer/views/ViewerToast.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/ui/midnight/MidnightTestSupport.h"
#include "tests/ui/midnight/PointerLeave.h"
#include "tests/ui/viewer/WatchScreenFixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A wide picture (16:9), mid-blue: the cover, the fit bars and the fill crop show against it.
SampleBufferRef widePicture()
{
    return SampleBuffer::makeImage(
        test::solidPicture(320, 180, PixelFormat::nv12VideoRange, 90, 170, 110, {{}, {}, YCbCrMatrix::bt709}), {});
}

const QSize landscape{900, 560};
const QSize portrait{460, 820};

struct MotionFixture : test::WatchScreenFixture {
    MotionFixture() { test::ensureMidnightApplication(); }
    ~MotionFixture() { delete screen; }

    WatchScreen& open(WatchScreenModel::Parameters p, QSize size, bool reduceMotion = false)
    {
        prepare(p);
        p.reduceMotion = reduceMotion;
        screen = new WatchScreen(std::move(p), environment());
        screenModel = &screen->model();
        screen->resize(size);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen));
        QApplication::processEvents();
        return *screen;
    }
    /// A joined session whose picture has come: its controls hidden, the cover lifted.
    WatchPlayerArea& openLive(QSize size, bool reduceMotion = false)
    {
        open({.initialStreamPath = "kivo-camera/studio-a/live", .onClose = [] {}}, size, reduceMotion);
        WatchPlayerArea& area = *screen->playerArea();
        report(player(), true);
        area.playerView()->displayView()->enqueue(widePicture());
        QApplication::processEvents();
        EXPECT_TRUE(current().state().hasReceivedFirstFrame);
        finishAll();
        return area;
    }
    WatchScreenModel& m() { return screen->model(); }
    /// A live screen named "Ana", its controls shown, the chat key clicked: the chat bar on its
    /// way in.
    WatchPlayerArea& openChatBar(QSize size)
    {
        defaults.set(WatchScreenModel::watchNameKey, std::string("Ana"));
        WatchPlayerArea& area = openLive(size);
        QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
        finishAll();
        QTest::mouseClick(area.chatEntry()->chatKey(), Qt::LeftButton);
        return area;
    }
    /// Every fade under way in the screen, paused so that only the test moves it.
    std::vector<ViewerFade*> fades() const
    {
        std::vector<ViewerFade*> out;
        for (QWidget* w : screen->findChildren<QWidget*>())
            if (ViewerFade* fade = ViewerFade::find(w); fade && fade->state() != QAbstractAnimation::Stopped) {
                fade->pause();
                out.push_back(fade);
            }
        return out;
    }
    /// The running fade of `piece`, paused.
    static ViewerFade* fadeOf(QWidget* piece)
    {
        ViewerFade* fade = ViewerFade::find(piece);
        if (!fade || fade->state() == QAbstractAnimation::Stopped) return nullptr;
        fade->pause();
        return fade;
    }
    void finishAll()
    {
        for (ViewerFade* fade : fades()) fade->setCurrentTime(fade->duration());
        if (QVariantAnimation* picture = screen->playerArea() ? screen->playerArea()->pictureMotion() : nullptr)
            picture->setCurrentTime(picture->duration());
        QApplication::processEvents();
    }
    QImage shot(const std::string& name) const
    {
        QApplication::processEvents();
        const QImage image = screen->grab().toImage();
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
        QDir().mkpath(dir);
        const QString file = QString("%1/motion-%2-%3x%4.png")
                                 .arg(dir, QString::fromStdString(name))
                                 .arg(screen->width())
                                 .arg(screen->height());
        EXPECT_TRUE(image.save(file)) << name;
        return image;
    }
    WatchScreen* screen = nullptr;
};

std::string sizeName(const ::testing::TestParamInfo<QSize>& info)
{
    return info.param.width() > info.param.height() ? "landscape" : "portrait";
}

class DockedMotion : public ::testing::TestWithParam<QSize> {};

// The cover lifts with an ease-out of 0.35 s; a click brings the chrome in with an ease-in-out of
// 0.25 s; the hide timer takes it away 3 s later with an ease-out of 0.25 s.
TEST_P(DockedMotion, TheCoverLiftsAndTheChromeFadesOnTheCurveOfWhatChangedIt)
{
    MotionFixture f;
    f.open({.initialStreamPath = "kivo-camera/studio-a/live", .onClose = [] {}}, GetParam());
    WatchPlayerArea& area = *f.screen->playerArea();
    f.report(f.player(), true);
    area.playerView()->displayView()->enqueue(widePicture());
    QApplication::processEvents();

    ViewerFade* cover = MotionFixture::fadeOf(area.cover());
    ASSERT_TRUE(cover) << "the first picture lifts the cover";
    EXPECT_EQ(cover->duration(), 350);
    EXPECT_EQ(cover->easingCurve().type(), QEasingCurve::OutQuad);
    // The picture is scaled on the view's own worker and comes under the paused cover.
    const PictureDisplayView& view = *area.playerView()->displayView();
    ASSERT_TRUE(MainQueue::runUntil([&] { return view.showsNewestPicture(); }, 20s)) << "the picture never came";
    cover->setCurrentTime(0);
    const QImage covered = f.shot("docked-cover-0ms");
    cover->setCurrentTime(175);
    EXPECT_DOUBLE_EQ(cover->presence(), 0.25); // ease-out: three quarters gone at half time
    f.shot("docked-cover-175ms");
    f.finishAll();
    EXPECT_FALSE(area.cover()->isVisible());
    const QImage lifted = f.shot("docked-cover-350ms");
    const QPoint middle = area.rect().center() + QPoint(0, 40);
    EXPECT_EQ(QColor(covered.pixel(middle)), QColor(Qt::black));
    EXPECT_NE(QColor(lifted.pixel(middle)), QColor(Qt::black)) << "the picture shows once the cover is gone";

    // A click on the picture: the chrome comes in.
    QTest::mouseClick(&area, Qt::LeftButton, {}, middle);
    ASSERT_TRUE(f.current().state().controlsVisible);
    ViewerControlCluster* cluster = area.cluster();
    ViewerFade* in = MotionFixture::fadeOf(cluster);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->duration(), 250);
    EXPECT_EQ(in->easingCurve().type(), QEasingCurve::InOutQuad);
    for (ViewerFade* fade : f.fades()) fade->setCurrentTime(125);
    EXPECT_DOUBLE_EQ(in->presence(), 0.5);
    EXPECT_TRUE(cluster->isVisible()) << "a piece coming in is there, and clickable, from the start";
    f.shot("docked-chrome-in-125ms");
    f.finishAll();
    const QImage shown = f.shot("docked-chrome-shown");

    // Three seconds later the timer takes it away, easing out.
    f.advance(3s);
    QApplication::processEvents();
    ASSERT_FALSE(f.current().state().controlsVisible);
    ViewerFade* out = MotionFixture::fadeOf(cluster);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->duration(), 250);
    EXPECT_EQ(out->easingCurve().type(), QEasingCurve::OutQuad);
    for (ViewerFade* fade : f.fades()) fade->setCurrentTime(125);
    EXPECT_DOUBLE_EQ(out->presence(), 0.25);
    EXPECT_TRUE(cluster->isVisible());
    const QImage halfway = f.shot("docked-chrome-out-125ms");
    f.finishAll();
    EXPECT_FALSE(cluster->isVisible());
    EXPECT_FALSE(area.backKey()->isVisible());
    const QImage hidden = f.shot("docked-chrome-hidden");
    const QPoint key = area.backKey()->geometry().center();
    EXPECT_NE(shown.pixel(key), hidden.pixel(key));
    EXPECT_NE(halfway.pixel(key), hidden.pixel(key)) << "part-way, the key still shows faintly";
}

// The fit/fill key scales the picture between its two shapes over 0.25 s (ease-in-out): the
// filled picture shrinks to the picture's own shape and back, never jumping.
TEST_P(DockedMotion, TheFitFillSwitchScalesThePictureBetweenItsShapes)
{
    MotionFixture f;
    WatchPlayerArea& area = f.openLive(GetParam());
    QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
    f.finishAll();
    const QRect whole = area.rect();
    QSizeF fit(320, 180);
    fit.scale(QSizeF(whole.size()), Qt::KeepAspectRatio);

    QTest::mouseClick(area.cluster()->fitKey(), Qt::LeftButton);
    EXPECT_FALSE(f.current().state().viewerFill);
    QVariantAnimation* motion = area.pictureMotion();
    ASSERT_TRUE(motion);
    motion->pause();
    EXPECT_EQ(motion->duration(), 250);
    EXPECT_EQ(motion->easingCurve().type(), QEasingCurve::InOutQuad);
    motion->setCurrentTime(0);
    EXPECT_EQ(area.playerView()->geometry(), whole) << "it starts filled";
    f.shot("docked-fit-0ms");
    motion->setCurrentTime(125);
    const QRect half = area.playerView()->geometry();
    EXPECT_NEAR(half.width(), (whole.width() + fit.width()) / 2, 1);
    EXPECT_NEAR(half.height(), (whole.height() + fit.height()) / 2, 1);
    EXPECT_NEAR(half.center().x(), whole.center().x(), 1);
    f.shot("docked-fit-125ms");
    motion->setCurrentTime(250);
    EXPECT_EQ(area.pictureMotion(), nullptr);
    EXPECT_EQ(area.playerView()->videoGravity(), VideoGravity::resizeAspect);
    EXPECT_EQ(area.playerView()->geometry(), whole);
    f.shot("docked-fit-250ms");

    // And back to fill, from the picture's shape.
    QTest::mouseClick(area.cluster()->fitKey(), Qt::LeftButton);
    motion = area.pictureMotion();
    ASSERT_TRUE(motion);
    motion->pause();
    motion->setCurrentTime(0);
    EXPECT_NEAR(area.playerView()->width(), fit.width(), 1);
    motion->setCurrentTime(250);
    EXPECT_EQ(area.playerView()->videoGravity(), VideoGravity::resizeAspectFill);
}

// The session overlay fades in over 0.45 s when the camera pauses and out again when it
// resumes.
TEST_P(DockedMotion, TheSessionOverlayFadesInAndOut)
{
    MotionFixture f;
    f.openLive(GetParam());
    SessionOverlay* overlay = f.screen->overlay();
    f.m().applySharingState(CameraSharingState::paused);
    QApplication::processEvents();
    ViewerFade* in = MotionFixture::fadeOf(overlay);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->duration(), 450);
    EXPECT_EQ(in->easingCurve().type(), QEasingCurve::InOutQuad);
    in->setCurrentTime(225);
    EXPECT_DOUBLE_EQ(in->presence(), 0.5);
    f.shot("overlay-in-225ms");
    f.finishAll();
    f.shot("overlay-paused");

    f.m().applySharingState(CameraSharingState::live);
    QApplication::processEvents();
    ViewerFade* out = MotionFixture::fadeOf(overlay);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->duration(), 450);
    out->setCurrentTime(225);
    EXPECT_DOUBLE_EQ(out->presence(), 0.5);
    f.shot("overlay-out-225ms");
    out->setCurrentTime(450);
    EXPECT_FALSE(overlay->isVisible());
}

// The chat bar opens with a fade of 0.2 s; a line comes in on a spring, sliding from its
// leading edge as it fades, and leaves 4.5 s later with an ease-out of 0.3 s.
TEST_P(DockedMotion, TheChatBarAndTheToastsComeAndGo)
{
    MotionFixture f;
    WatchPlayerArea& area = f.openChatBar(GetParam());
    ViewerChatEntry& entry = *area.chatEntry();
    ViewerFade* bar = MotionFixture::fadeOf(entry.composer());
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->duration(), 200);
    EXPECT_EQ(bar->easingCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_FALSE(entry.chatKey()->isVisible()) << "the key goes at once; the bar fades in where it was";
    bar->setCurrentTime(100);
    f.shot("composer-100ms");
    bar->setCurrentTime(200);
    EXPECT_TRUE(entry.field()->hasFocus());

    QTest::keyClicks(entry.field(), "hello camera");
    QTest::keyClick(entry.field(), Qt::Key_Return);
    ASSERT_EQ(area.chatColumn()->toasts().size(), 1u);
    ViewerToast* toast = area.chatColumn()->toasts().front();
    ViewerFade* spring = MotionFixture::fadeOf(toast);
    ASSERT_TRUE(spring);
    EXPECT_EQ(spring->easingCurve().type(), QEasingCurve::Custom);
    constexpr MidnightSpring toastSpring{0.34, 0.82};
    EXPECT_EQ(spring->duration(), toastSpring.settleMilliseconds());
    spring->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(spring->presence(), 0);
    spring->setCurrentTime(60);
    const double early = spring->presence();
    EXPECT_NEAR(early, toastSpring.at(0.06), 1e-9);
    EXPECT_GT(early, 0.1);
    EXPECT_LT(early, 0.9);
    f.shot("toast-in-60ms");
    double peak = 0;
    for (int ms = 0; ms <= spring->duration(); ms += 10) {
        spring->setCurrentTime(ms);
        peak = std::max(peak, spring->presence());
    }
    EXPECT_GT(peak, 1.0) << "damping 0.82 passes its end a little";
    EXPECT_LT(peak, 1.02);
    EXPECT_EQ(ViewerFade::find(toast)->state(), QAbstractAnimation::Stopped);
    f.shot("toast-shown");

    // 4.5 s later the line goes: out along an ease-out of 0.3 s, then the toast is deleted.
    f.advance(4500ms);
    QApplication::processEvents();
    EXPECT_TRUE(area.chatColumn()->toasts().empty());
    ASSERT_EQ(area.chatColumn()->leavingToasts().size(), 1u);
    ViewerFade* leaving = MotionFixture::fadeOf(toast);
    ASSERT_TRUE(leaving);
    EXPECT_EQ(leaving->duration(), 300);
    EXPECT_EQ(leaving->easingCurve().type(), QEasingCurve::OutQuad);
    leaving->setCurrentTime(150);
    EXPECT_DOUBLE_EQ(leaving->presence(), 0.25);
    f.shot("toast-out-150ms");
    QPointer<ViewerToast> gone = toast;
    leaving->setCurrentTime(300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    EXPECT_TRUE(area.chatColumn()->leavingToasts().empty());
}

INSTANTIATE_TEST_SUITE_P(BothShapes, DockedMotion, ::testing::Values(landscape, portrait), sizeName);

// `shown` grabbed with `piece` in it drawn by Qt's opacity effect at `opacity`.
QImage grabThroughOpacityEffect(QWidget& shown, QWidget& piece, double opacity)
{
    auto* effect = new QGraphicsOpacityEffect;
    effect->setOpacity(opacity);
    piece.setGraphicsEffect(effect);
    return shown.grab().toImage();
}

// The largest difference of one channel (alpha included) between two pictures; a difference
// of size counts as the largest.
int largestDifference(const QImage& one, const QImage& other)
{
    if (one.size() != other.size()) return 255;
    int largest = 0;
    for (int y = 0; y < one.height(); ++y)
        for (int x = 0; x < one.width(); ++x) {
            const QRgb a = one.pixel(x, y), b = other.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        }
    return largest;
}

// Counts the paint events its widgets receive.
struct PaintCount : QObject {
    explicit PaintCount(std::initializer_list<QWidget*> widgets)
    {
        for (QWidget* w : widgets) w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
    int count = 0;
};

// The black cover lifts by drawing itself at its fade's presence: no picture of it is kept (a
// picture as large as the player is fresh memory, slow to touch the first time), and part-way it
// looks as Qt's opacity effect draws a black piece there.
TEST(ViewerFadeDrawing, TheCoverLiftsWithoutAPictureOfIt)
{
    MotionFixture f;
    f.open({.initialStreamPath = "kivo-camera/studio-a/live", .onClose = [] {}}, landscape);
    WatchPlayerArea& area = *f.screen->playerArea();
    f.report(f.player(), true);
    area.playerView()->displayView()->enqueue(widePicture());
    ASSERT_TRUE(MainQueue::runUntil([&] { return area.playerView()->displayView()->showsNewestPicture(); }, 20s))
        << "the picture never came"; // scaled on the view's own worker
    ViewerFade* cover = MotionFixture::fadeOf(area.cover());
    ASSERT_TRUE(cover);
    cover->setCurrentTime(175);
    ASSERT_DOUBLE_EQ(cover->presence(), 0.25);
    QApplication::processEvents();
    EXPECT_EQ(area.cover()->graphicsEffect(), nullptr) << "the cover is faded through a picture of it";
    const QImage drawn = area.grab().toImage();

    // The same black piece in the cover's place, faded by Qt's opacity effect.
    auto* black = new QWidget(&area);
    black->setAttribute(Qt::WA_StyledBackground);
    black->setStyleSheet("background: black;");
    black->setGeometry(area.cover()->geometry());
    black->stackUnder(area.cover());
    black->show();
    area.cover()->hide();
    EXPECT_LE(largestDifference(drawn, grabThroughOpacityEffect(area, *black, 0.25)), 1)
        << "the cover drawn itself looks other than a black piece at that opacity";
    cover->stop();
}

// A fading piece is drawn once when its fade starts; a step of the fade only lays that picture
// down at another opacity, and a letter typed under the fading chat bar draws the field alone
// (the bar's keys are not drawn again for it). Part-way it looks as Qt's opacity effect draws
// it, letters included.
TEST(ViewerFadeDrawing, AFadingBarIsDrawnOnceAndALetterTypedUnderItDrawsTheFieldAlone)
{
    MotionFixture f;
    WatchPlayerArea& area = f.openChatBar(landscape);
    ViewerChatEntry& entry = *area.chatEntry();
    ViewerFade* bar = MotionFixture::fadeOf(entry.composer());
    ASSERT_TRUE(bar);
    bar->setCurrentTime(40);
    QApplication::processEvents(); // the picture the fade lays down

    PaintCount keys{entry.sendKey(), entry.closeKey()};
    PaintCount field{entry.field()};
    for (int ms : {60, 80, 100}) {
        bar->setCurrentTime(ms);
        QApplication::processEvents();
    }
    EXPECT_EQ(keys.count, 0) << "a step of the fade drew the bar again";
    // The first letter enables the send key: the bar is drawn again for that. The next draw
    // the field alone.
    QTest::keyClick(entry.field(), 'h');
    QApplication::processEvents();
    ASSERT_TRUE(entry.sendKey()->isEnabled());
    keys.count = 0;
    field.count = 0;
    for (char letter : std::string("ello")) {
        QTest::keyClick(entry.field(), letter);
        QApplication::processEvents();
    }
    EXPECT_EQ(keys.count, 0) << "a letter drew the whole bar again";
    EXPECT_GE(field.count, 4) << "each letter is drawn";
    ASSERT_EQ(entry.field()->text(), "hello");

    const QImage kept = entry.grab().toImage();
    f.shot("composer-typed-100ms");
    EXPECT_LE(largestDifference(kept, grabThroughOpacityEffect(entry, *entry.composer(), bar->presence())), 1)
        << "the kept picture looks other than the piece drawn at that opacity";
    bar->stop();
}

// The full player: the connecting indicator turns; a click fades the top bar of a portrait
// window over 0.22 s, a new window size brings it back over 0.2 s, and a double click zooms over
// 0.25 s.
TEST(FullPlayerMotion, TheIndicatorTurnsAndEachChangeHasItsCurve)
{
    MotionFixture f;
    WatchScreen& screen = f.open({}, portrait);
    f.m().play("studio/cam", true);
    QApplication::processEvents();
    WatchPlayerArea& area = *screen.playerArea();
    ASSERT_TRUE(area.connecting()->isVisible());
    EXPECT_TRUE(area.connectingBusy()->busy()) << "the connecting indicator turns";
    f.shot("full-connecting");
    f.report(f.player(), true);
    area.playerView()->displayView()->enqueue(widePicture());
    QApplication::processEvents();
    EXPECT_FALSE(area.connectingBusy()->busy());

    QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
    ViewerFade* hide = MotionFixture::fadeOf(area.modePill());
    ASSERT_TRUE(hide);
    EXPECT_EQ(hide->duration(), 220);
    EXPECT_EQ(hide->easingCurve().type(), QEasingCurve::InOutQuad);
    for (ViewerFade* fade : f.fades()) fade->setCurrentTime(110);
    EXPECT_DOUBLE_EQ(hide->presence(), 0.5);
    f.shot("full-topbar-out-110ms");
    f.finishAll();
    EXPECT_FALSE(area.modePill()->isVisible());

    screen.resize(portrait + QSize(40, 0));
    QApplication::processEvents();
    ViewerFade* reveal = MotionFixture::fadeOf(area.modePill());
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->duration(), 200);
    f.finishAll();
    EXPECT_TRUE(area.modePill()->isVisible());

    const int width = area.width();
    QTest::mouseDClick(&area, Qt::LeftButton, {}, area.rect().center());
    QVariantAnimation* zoom = area.pictureMotion();
    ASSERT_TRUE(zoom);
    zoom->pause();
    EXPECT_EQ(zoom->duration(), 250);
    EXPECT_EQ(zoom->easingCurve().type(), QEasingCurve::InOutQuad);
    zoom->setCurrentTime(0);
    EXPECT_EQ(area.playerView()->width(), width);
    zoom->setCurrentTime(125);
    EXPECT_NEAR(area.playerView()->width(), width * 1.75, 1);
    f.shot("full-zoom-125ms");
    zoom->setCurrentTime(250);
    EXPECT_NEAR(area.playerView()->width(), width * 2.5, 1);
}

// With reduce motion every change is drawn at once, and the live badge's bars stand still.
TEST(ViewerReduceMotion, EveryChangeIsDrawnAtOnce)
{
    for (const QSize size : {landscape, portrait}) {
        SCOPED_TRACE(size.width());
        MotionFixture f;
        f.defaults.set(WatchScreenModel::watchNameKey, std::string("Ana"));
        WatchPlayerArea& area = f.openLive(size, true);
        EXPECT_TRUE(area.liveBadge()->badge()->reduceMotion());
        auto still = [&f, &area](const char* what) {
            EXPECT_TRUE(f.fades().empty()) << what;
            EXPECT_EQ(area.pictureMotion(), nullptr) << what;
        };
        still("first picture");
        EXPECT_FALSE(area.cover()->isVisible());
        QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
        still("a click");
        EXPECT_TRUE(area.cluster()->isVisible());
        QTest::mouseClick(area.cluster()->fitKey(), Qt::LeftButton);
        still("fit/fill");
        EXPECT_EQ(area.playerView()->videoGravity(), VideoGravity::resizeAspect);
        QTest::mouseClick(area.chatEntry()->chatKey(), Qt::LeftButton);
        still("the chat bar");
        QTest::keyClicks(area.chatEntry()->field(), "hi");
        QTest::keyClick(area.chatEntry()->field(), Qt::Key_Return);
        still("a toast");
        ASSERT_EQ(area.chatColumn()->toasts().size(), 1u);
        f.shot("reduce-motion-chat");
        f.advance(4500ms);
        QApplication::processEvents();
        still("the toast's end");
        EXPECT_TRUE(area.chatColumn()->leavingToasts().empty());
        f.m().closeChatComposer();
        f.advance(3s);
        QApplication::processEvents();
        still("the hide timer");
        EXPECT_FALSE(area.cluster()->isVisible());
        f.m().applySharingState(CameraSharingState::paused);
        QApplication::processEvents();
        still("the overlay");
        EXPECT_TRUE(f.screen->overlay()->isVisible());
        f.shot("reduce-motion-paused");
    }
}

// The desktop's wish changes while the screen shows: from then on the pieces follow it, both
// ways, the live badge's bars too.
TEST(ViewerReduceMotion, AChangeWhileTheScreenShowsIsFollowed)
{
    for (const QSize size : {landscape, portrait}) {
        SCOPED_TRACE(size.width());
        MotionFixture f;
        WatchPlayerArea& area = f.openLive(size, false);
        EXPECT_FALSE(area.liveBadge()->badge()->reduceMotion());
        f.screen->setReduceMotion(true);
        QApplication::processEvents();
        EXPECT_TRUE(area.liveBadge()->badge()->reduceMotion());
        QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
        EXPECT_TRUE(f.fades().empty()) << "the controls came with motion after the desktop asked for none";
        EXPECT_TRUE(area.cluster()->isVisible());
        f.shot("reduce-motion-turned-on");
        QTest::mouseClick(area.cluster()->fitKey(), Qt::LeftButton);
        EXPECT_EQ(area.pictureMotion(), nullptr) << "fit/fill moved";

        f.screen->setReduceMotion(false);
        QApplication::processEvents();
        EXPECT_FALSE(area.liveBadge()->badge()->reduceMotion());
        QTest::mouseClick(area.cluster()->fitKey(), Qt::LeftButton);
        EXPECT_NE(area.pictureMotion(), nullptr) << "fit/fill stayed still after the desktop allowed motion";
        f.finishAll();
    }
}

// The desktop asks for no motion while the controls fade in and the picture switches between
// fit and fill: each piece is at once where it was going, with no step in between.
TEST(ViewerReduceMotion, ATurnMidwayEndsTheRunningChangesAtOnce)
{
    for (const QSize size : {landscape, portrait}) {
        SCOPED_TRACE(size.width());
        MotionFixture f;
        WatchPlayerArea& area = f.openLive(size, false);
        QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
        ViewerFade* cluster = MotionFixture::fadeOf(area.cluster());
        ASSERT_NE(cluster, nullptr) << "the controls came without a fade";
        cluster->setCurrentTime(cluster->duration() / 3);
        ASSERT_GT(cluster->presence(), 0.0);
        ASSERT_LT(cluster->presence(), 1.0);
        QTest::mouseClick(area.cluster()->fitKey(), Qt::LeftButton);
        ASSERT_NE(area.pictureMotion(), nullptr);
        area.pictureMotion()->pause();

        f.screen->setReduceMotion(true);
        QApplication::processEvents();
        EXPECT_TRUE(f.fades().empty()) << "a fade went on after the desktop asked for no motion";
        EXPECT_EQ(area.pictureMotion(), nullptr) << "the fit/fill switch went on";
        EXPECT_EQ(cluster->presence(), 1.0);
        EXPECT_TRUE(area.cluster()->isVisible());
        EXPECT_EQ(area.playerView()->geometry(), area.rect()) << "the picture is not where the switch was taking it";
        f.shot("reduce-motion-midway");
    }
}

// The window cross-fades from the entry screen, whose code boxes sit in its middle, to the
// viewer, whose waiting pill sits in its own: the pill comes once the entrance is over, so the
// two are never on show together. In the app's smallest window and its default one; with no
// entrance (reduce motion) the pill is there at once.
TEST(ViewerEntrance, TheWaitingPillComesOnceTheScreenHasCome)
{
    for (const QSize size : {QSize(720, 540), QSize(1000, 680)}) {
        for (const bool reduceMotion : {false, true}) {
            SCOPED_TRACE(std::to_string(size.width()) + (reduceMotion ? " reduce motion" : " motion"));
            MotionFixture f;
            QElapsedTimer opened;
            opened.start();
            f.open({.initialStreamPath = "kivo-camera/studio-a/live", .onClose = [] {}}, size, reduceMotion);
            WatchPlayerArea& area = *f.screen->playerArea();
            EXPECT_TRUE(area.backKey()->isVisible()) << "the way back is at hand from the start";
            if (reduceMotion) {
                EXPECT_TRUE(area.statusPill()->isVisible());
            } else if (opened.elapsed() < viewermotion::screenEntrance().milliseconds) {
                EXPECT_TRUE(area.entering());
                EXPECT_FALSE(area.statusPill()->isVisible()) << "the pill came during the entrance";
                f.shot("entrance");
            }
            // Watched at every turn of the wait: the pill and the running entrance never show
            // together. (The entrance runs on Qt's animation clock, which steps once a frame from
            // its last tick, so it may end a few ms before the wall clock's entrance time.)
            bool pillDuringEntrance = false;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    pillDuringEntrance |= area.statusPill()->isVisible() && area.entering();
                    return area.statusPill()->isVisible();
                },
                5000))
                << "the pill never came";
            EXPECT_FALSE(pillDuringEntrance) << "the pill came during the entrance";
            EXPECT_FALSE(area.entering());
            EXPECT_TRUE(area.statusBusy()->busy());
            const QRect pill = area.statusPill()->geometry();
            EXPECT_LE(std::abs(pill.center().x() - area.width() / 2), 1) << "centred";
            EXPECT_LE(std::abs(pill.center().y() - area.height() / 2), 1);
            f.shot(reduceMotion ? "waiting-reduce-motion" : "waiting");
        }
    }
}

class ViewerPointer : public ::testing::TestWithParam<QSize> {};

// On a desktop the pointer is the hand on the screen: moving it brings hidden controls back,
// resting it on a key keeps them, so the first click on the key does its work; resting on the
// picture lets them hide again after 3 s.
TEST_P(ViewerPointer, AMoveBringsTheControlsBackAndTheFirstClickOnAKeyWorks)
{
    MotionFixture f;
    WatchPlayerArea& area = f.openLive(GetParam());
    ASSERT_FALSE(f.current().state().controlsVisible);
    MidnightKeyButton* mute = area.cluster()->muteKey();
    EXPECT_FALSE(mute->isVisible());

    // Where the key will be: the pointer comes to it over the picture.
    QTest::mouseMove(&area, area.rect().center());
    EXPECT_TRUE(f.current().state().controlsVisible) << "a move over the window brings the controls back";
    ASSERT_TRUE(mute->isVisible());
    f.finishAll(); // the picture of the controls back, not of their fade's first step
    f.shot("pointer-reveals");
    QTest::mouseMove(mute, mute->rect().center());
    f.advance(5s);
    QApplication::processEvents();
    EXPECT_TRUE(f.current().state().controlsVisible) << "resting on a key keeps the controls";
    EXPECT_TRUE(mute->isVisible());
    QTest::mouseClick(mute, Qt::LeftButton);
    EXPECT_FALSE(f.current().state().monitorAudioEnabled) << "the first click on the key did its work";
    QTest::mouseClick(mute, Qt::LeftButton);
    EXPECT_TRUE(f.current().state().monitorAudioEnabled);

    // Off the chrome, at rest over the picture: they hide after 3 s.
    QTest::mouseMove(&area, area.rect().center());
    f.advance(2900ms);
    EXPECT_TRUE(f.current().state().controlsVisible);
    f.advance(200ms);
    EXPECT_FALSE(f.current().state().controlsVisible);
    f.finishAll();

    // A click on the picture still toggles them, and a drag is no pointer's return.
    QTest::mouseMove(&area, area.rect().center() + QPoint(5, 5));
    EXPECT_TRUE(f.current().state().controlsVisible);
}

// The pointer leaving the window is no hand on the controls and no wish to hide them: shown
// controls stay and hide on the timer's ease-out 3 s after the leave (also after a rest on a
// key that kept them); hidden ones stay hidden.
TEST_P(ViewerPointer, LeavingTheWindowRestartsTheHideTimer)
{
    MotionFixture f;
    WatchPlayerArea& area = f.openLive(GetParam());
    ViewerControlCluster* cluster = area.cluster();
    QTest::mouseMove(&area, area.rect().center());
    ASSERT_TRUE(f.current().state().controlsVisible);
    f.finishAll();

    // Over the picture, then out of the window 2 s later: the leave starts the 3 s again.
    f.advance(2s);
    test::pointerLeavesWindow(area);
    EXPECT_TRUE(f.current().state().controlsVisible) << "leaving does not hide the controls at once";
    EXPECT_EQ(MotionFixture::fadeOf(cluster), nullptr) << "no fade starts at the leave";
    EXPECT_TRUE(cluster->isVisible());
    f.shot("pointer-left");
    f.advance(2900ms);
    EXPECT_TRUE(f.current().state().controlsVisible) << "3 s counted from the leave, not from the move";
    f.advance(200ms);
    QApplication::processEvents();
    ASSERT_FALSE(f.current().state().controlsVisible);
    ViewerFade* out = MotionFixture::fadeOf(cluster);
    ASSERT_TRUE(out) << "the timer's hide eases out";
    EXPECT_EQ(out->duration(), 250);
    EXPECT_EQ(out->easingCurve().type(), QEasingCurve::OutQuad);
    f.finishAll();
    EXPECT_FALSE(cluster->isVisible());

    // Hidden: leaving again brings nothing back.
    test::pointerLeavesWindow(area);
    EXPECT_FALSE(f.current().state().controlsVisible) << "a leave is no hand coming back";
    EXPECT_FALSE(cluster->isVisible());
    f.shot("pointer-left-hidden");

    // Resting on a key keeps the controls; leaving from there lets them hide 3 s later.
    QTest::mouseMove(&area, area.rect().center() + QPoint(7, 7)); // the hand comes back
    ASSERT_TRUE(f.current().state().controlsVisible);
    f.finishAll();
    MidnightKeyButton* mute = cluster->muteKey();
    QTest::mouseMove(mute, mute->rect().center());
    f.advance(5s);
    ASSERT_TRUE(f.current().state().controlsVisible);
    test::pointerLeavesWindow(area);
    EXPECT_TRUE(f.current().state().controlsVisible);
    f.advance(2900ms);
    EXPECT_TRUE(f.current().state().controlsVisible);
    f.advance(200ms);
    EXPECT_FALSE(f.current().state().controlsVisible) << "off the key, the timer runs again";
}

INSTANTIATE_TEST_SUITE_P(BothShapes, ViewerPointer, ::testing::Values(landscape, portrait), sizeName);

// The chat-name prompt takes the keys: the name typed goes into the prompt, not the message,
// and the message goes out as typed.
TEST(ViewerNamePrompt, TakesTheKeyboardFocusAndGivesItBack)
{
    MotionFixture f;
    WatchPlayerArea& area = f.openLive(portrait, true);
    QTest::mouseClick(&area, Qt::LeftButton, {}, area.rect().center());
    ViewerChatEntry& entry = *area.chatEntry();
    QTest::mouseClick(entry.chatKey(), Qt::LeftButton);
    QTest::keyClicks(QApplication::focusWidget(), "Hello from the viewer");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(f.screen->namePrompt()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), f.screen->namePrompt()->field());
    QTest::keyClicks(QApplication::focusWidget(), "Ana");
    f.shot("name-prompt-focused");
    EXPECT_EQ(entry.field()->text().toStdString(), "Hello from the viewer");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(f.screen->namePrompt()->isVisible());
    const auto sent = f.cameraChannel("studio-a").sent("camera:viewerMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["message"], "Hello from the viewer");
    EXPECT_EQ(sent[0]["name"], "Ana");
    EXPECT_EQ(QApplication::focusWidget(), entry.field()) << "the open bar has the keys again";
}

} // namespace
} // namespace velmora
