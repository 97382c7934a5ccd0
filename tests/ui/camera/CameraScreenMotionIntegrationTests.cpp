// How the camera screen's pieces come and go: the share-code card's fade and scale from 0.96,
// the operator toast's and the muted notice's fades, the status lines' spring, and none of it
// when the desktop asks for no motion. Under Xvfb when it is installed (else offscreen); each
// motion is paused and set to a time, so nothing depends on how fast the machine draws.
// Screenshots of the steps go to <build>/tests/ui/camera/screenshots/motion-*.png.
#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraNoticeGlide.h"
#include "Velmora/ui/camera/CameraPieceMotion.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/CameraToastView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightLiveCodeCard.h"
#include "tests/support/clock/TestClock.h"
#include "tests/ui/camera/CameraScreenTestApplication.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora {
namespace {

using test::openShareRecord;

// A plain mid-grey picture: what the pieces add shows plainly against it.
QWidget* flatPicture()
{
    auto* picture = new QLabel;
    picture->setAutoFillBackground(true);
    QPalette palette = picture->palette();
    palette.setColor(QPalette::Window, QColor(96, 110, 128));
    picture->setPalette(palette);
    return picture;
}

class CameraScreenMotion : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureCameraScreenApplication();
        in.record = openShareRecord();
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        in.currentCameraID = "cam-a";
    }
    void TearDown() override
    {
        view.reset();
        settle();
    }

    void show(bool reduceMotion)
    {
        model = std::make_unique<CameraScreenModel>(
            CameraScreenModel::Dependencies{&clock, [](std::function<void()> work) { work(); }, &services});
        CameraScreenView::Parts parts;
        parts.picture = flatPicture();
        parts.reduceMotion = reduceMotion;
        parts.devices.cameras = [] { return std::vector<CameraDeviceChoice>{{"cam-a", "Camera A"}, {"cam-b", "Camera B"}}; };
        view = std::make_unique<CameraScreenView>(*model, parts);
        model->onChange = [this] { view->refresh(); };
        view->resize(1000, 680);
        model->appear(in);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }
    void apply(const std::function<void(CameraScreenInputs&)>& change)
    {
        change(in);
        model->update(in);
        settle();
    }
    /// The screen on show with a live share; in a recording's countdown a camera switch is
    /// refused, which puts a status line on show.
    void showLive(bool reduceMotion, bool countdown = false)
    {
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        if (countdown) in.recordingCountdownRemaining = 3;
        show(reduceMotion);
    }
    /// The chrome, the code card, a viewer's toast and a status line on show at once.
    void bringEveryPiece()
    {
        model->revealLiveChrome();
        model->pressShareKey();
        toastFromAna("Hello");
        model->chooseLocalCamera("cam-b");
        settle();
    }
    /// A viewer's chat line as an operator toast.
    void toastFromAna(const std::string& text)
    {
        CameraViewerMessage chat;
        chat.id = "c1";
        chat.senderName = "Ana";
        chat.message = text;
        model->enqueueOperatorToast(chat);
    }
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    /// The motions running now, paused so that only the test moves them.
    std::vector<CameraPieceMotion*> motions() const
    {
        std::vector<CameraPieceMotion*> out;
        for (QVariantAnimation* animation : view->findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly))
            if (auto* motion = dynamic_cast<CameraPieceMotion*>(animation);
                motion && motion->piece() && motion->state() != QAbstractAnimation::Stopped) {
                motion->pause();
                out.push_back(motion);
            }
        return out;
    }
    CameraPieceMotion* motionOf(QWidget* piece) const
    {
        for (CameraPieceMotion* motion : motions())
            if (motion->piece() == piece) return motion;
        return nullptr;
    }
    QImage shot(const std::string& name) const
    {
        test::settleBackdrops(*view);
        const QImage image = view->grab().toImage();
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/camera/screenshots";
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + "/motion-" + QString::fromStdString(name) + ".png")) << name;
        return image;
    }
    static double presence(QWidget* piece) { return MidnightPieceCache::of(piece)->presenceOpacity(); }
    static double scale(QWidget* piece) { return MidnightPieceCache::of(piece)->scale(); }

    TestClock clock;
    test::FakeCameraScreenServices services;
    CameraScreenInputs in;
    std::unique_ptr<CameraScreenModel> model;
    std::unique_ptr<CameraScreenView> view;
};

TEST(CameraPieceMotionCurve, TheStatusLineSpringSettlesWithoutAVisibleOvershoot)
{
    EXPECT_DOUBLE_EQ(CameraPieceMotion::spring(0), 0);
    double peak = 0, previous = 0;
    bool rising = true;
    for (int ms = 1; ms <= 400; ++ms) {
        const double x = CameraPieceMotion::spring(ms / 1000.0);
        peak = std::max(peak, x);
        if (ms <= 150) rising = rising && x > previous; // the first 0.15 s climb all the way
        previous = x;
    }
    EXPECT_TRUE(rising);
    EXPECT_LT(peak, 1.005) << "damping 0.88 barely passes its end";
    EXPECT_NEAR(CameraPieceMotion::spring(0.4), 1, 0.002) << "settled when the motion ends";
    EXPECT_GT(CameraPieceMotion::spring(0.1), 0.5) << "a response of 0.28 s is most of the way at 0.1 s";
    const auto curve = CameraPieceMotion::statusLineIn();
    EXPECT_EQ(curve.milliseconds, 400);
    EXPECT_DOUBLE_EQ(curve.easing.valueForProgress(0.25), CameraPieceMotion::spring(0.1));
    EXPECT_DOUBLE_EQ(curve.easing.valueForProgress(1), 1);
}

TEST_F(CameraScreenMotion, CodeCardFadesAndScalesInAndOutAboutItsCentre)
{
    show(false);
    MidnightLiveCodeCard* card = view->codeCard();
    ASSERT_NE(card, nullptr) << "a new code opens its card";
    CameraPieceMotion* entry = motionOf(card);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->entering());
    for (CameraPieceMotion* motion : motions())
        EXPECT_TRUE(motion->entering()) << "nothing was shown before, so nothing goes out";
    EXPECT_EQ(entry->duration(), 250);
    EXPECT_EQ(entry->easingCurve().type(), QEasingCurve::OutQuad);
    const QRect place = card->geometry();

    entry->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(presence(card), 0);
    EXPECT_DOUBLE_EQ(scale(card), 0.96);
    const QImage before = shot("code-card-0ms");
    entry->setCurrentTime(125);
    EXPECT_DOUBLE_EQ(presence(card), 0.75); // ease-out at half time
    EXPECT_DOUBLE_EQ(scale(card), 0.96 + 0.04 * 0.75);
    shot("code-card-125ms");
    entry->setCurrentTime(250);
    EXPECT_EQ(entry->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(presence(card), 1);
    EXPECT_DOUBLE_EQ(scale(card), 1);
    const QImage shown = shot("code-card-250ms");
    // Not there at the start, all there at the end, at its full size: its top-left corner's
    // inside is the card's colour only once the scale is 1.
    const QPoint inside = place.center();
    const QPoint nearEdge(place.left() + 3, place.center().y());
    EXPECT_NE(before.pixel(inside), shown.pixel(inside));
    EXPECT_EQ(before.pixel(inside), before.pixel(place.left() - 20, place.center().y())) << "no card in the first step";
    EXPECT_NE(shown.pixel(nearEdge), before.pixel(nearEdge));

    // Closing it: the card is gone from the screen's pieces at once, and a copy of its last look
    // shrinks and fades where it was, taking no clicks, then goes.
    model->closeCodeCard();
    settle();
    EXPECT_EQ(view->codeCard(), nullptr);
    CameraPieceMotion* exit = motionOf(card);
    ASSERT_NE(exit, nullptr) << "the card itself goes out";
    EXPECT_FALSE(exit->entering());
    EXPECT_TRUE(card->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(view->childAt(place.center()) == card || card->isAncestorOf(view->childAt(place.center())), false);
    exit->setCurrentTime(125);
    EXPECT_NEAR(presence(card), 0.25, 1e-9);
    EXPECT_NEAR(scale(card), 0.96 + 0.04 * 0.25, 1e-9);
    const QImage closing = shot("code-card-closing-125ms");
    QPointer<QWidget> leaving(card);
    exit->setCurrentTime(250);
    settle();
    EXPECT_TRUE(leaving.isNull()) << "deleted once out";
    const QImage after = shot("code-card-closed");
    EXPECT_EQ(after.pixel(inside), before.pixel(inside));
    // Mid-way it is still drawn at its centre but has drawn in from its edges (scale 0.97 of a
    // card this wide is a few pixels on each side).
    ASSERT_GT(place.width() * 0.015, 3.0);
    EXPECT_NE(closing.pixel(inside), after.pixel(inside));
    EXPECT_EQ(closing.pixel(nearEdge), after.pixel(nearEdge));
}

TEST_F(CameraScreenMotion, OperatorToastFadesInAndACopyFadesOutWhileTheNextWaits)
{
    showLive(false);
    toastFromAna("Looking great!");
    settle();
    CameraToastView* toast = view->operatorToast();
    ASSERT_TRUE(toast->isVisible());
    CameraPieceMotion* entry = motionOf(toast);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->duration(), 250);
    EXPECT_EQ(entry->easingCurve().type(), QEasingCurve::OutQuad);
    entry->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(presence(toast), 0);
    EXPECT_DOUBLE_EQ(scale(toast), 1) << "toasts fade without a scale";
    entry->setCurrentTime(250);
    EXPECT_DOUBLE_EQ(presence(toast), 1);
    const QRect place = toast->geometry();
    const QImage shown = shot("operator-toast-shown");

    model->dismissOperatorToast();
    settle();
    EXPECT_FALSE(toast->isVisible()) << "the toast itself is free at once";
    CameraPieceMotion* exit = nullptr;
    for (CameraPieceMotion* motion : motions())
        if (!motion->entering()) exit = motion;
    ASSERT_NE(exit, nullptr);
    auto* copy = dynamic_cast<CameraToastView*>(exit->piece());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), "Ana: Looking great!");
    EXPECT_EQ(copy->geometry(), place);
    EXPECT_EQ(exit->duration(), 200);
    EXPECT_EQ(exit->easingCurve().type(), QEasingCurve::InQuad);
    exit->setCurrentTime(100);
    EXPECT_DOUBLE_EQ(presence(copy), 0.75); // ease-in at half time: a quarter gone
    const QImage leaving = shot("operator-toast-leaving");
    QPointer<QWidget> gone(copy);
    exit->setCurrentTime(200);
    settle();
    EXPECT_TRUE(gone.isNull()) << "the copy is deleted once out";
    const QImage after = shot("operator-toast-gone");
    const QPoint centre = place.center();
    EXPECT_NE(leaving.pixel(centre), after.pixel(centre)) << "the copy is drawn while it goes";
    EXPECT_NE(shown.pixel(centre), after.pixel(centre));
}

TEST_F(CameraScreenMotion, StatusLinesSpringInAndAThirdPushesTheOldestOut)
{
    showLive(false, /*countdown=*/true);
    for (CameraPieceMotion* motion : motions()) motion->setCurrentTime(motion->duration()); // what the start brought
    settle();
    model->chooseLocalCamera("cam-b"); // refused during the countdown: a status line
    settle();
    ASSERT_FALSE(view->statusLines().empty());
    CameraToastView* line = view->statusLines().back();
    EXPECT_EQ(line->text(), "Locked during countdown");
    CameraPieceMotion* entry = motionOf(line);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->duration(), 400);
    for (int ms : {0, 40, 100, 200}) {
        entry->setCurrentTime(ms);
        EXPECT_NEAR(presence(line), std::min(1.0, CameraPieceMotion::spring(ms / 1000.0)), 1e-9) << ms;
    }
    shot("status-line-100ms");
    entry->setCurrentTime(400);
    EXPECT_DOUBLE_EQ(presence(line), 1);

    // Two more: the list keeps two, the oldest goes out with the 0.18 s ease-in-out.
    const auto before = view->statusLines();
    model->chooseLocalCamera("cam-b");
    model->chooseLocalCamera("cam-b");
    settle();
    ASSERT_EQ(view->statusLines().size(), 2u);
    std::vector<CameraPieceMotion*> exits;
    for (CameraPieceMotion* motion : motions())
        if (!motion->entering()) exits.push_back(motion);
    ASSERT_FALSE(exits.empty());
    for (CameraPieceMotion* exit : exits) {
        EXPECT_EQ(exit->duration(), 180);
        EXPECT_EQ(exit->easingCurve().type(), QEasingCurve::InOutQuad);
        EXPECT_TRUE(std::find(view->statusLines().begin(), view->statusLines().end(), exit->piece()) == view->statusLines().end())
            << "a line going out is no longer listed";
    }
    EXPECT_TRUE(std::find(before.begin(), before.end(), exits.front()->piece()) != before.end()) << "it was the oldest";
    shot("status-lines-pushed");
}

// A notice whose place changes glides there: the operator toast above a status line goes, and
// the line moves up along the chrome's curve (ease-in-out, 0.25 s), laying its kept picture down
// at each step without drawing it again.
TEST_F(CameraScreenMotion, ANoticeGlidesUpWhenTheOneAboveItGoes)
{
    showLive(false, /*countdown=*/true);
    toastFromAna("Looking great!");
    model->chooseLocalCamera("cam-b"); // refused during the countdown: a status line under the toast
    settle();
    for (CameraPieceMotion* motion : motions()) motion->setCurrentTime(motion->duration());
    settle();
    ASSERT_EQ(view->statusLines().size(), 1u);
    CameraToastView* line = view->statusLines()[0];
    const QRect low = line->geometry();
    ASSERT_GT(low.top(), view->operatorToast()->geometry().bottom()) << "the line sits under the toast";
    EXPECT_EQ(view->noticeGlide().glideOf(line), nullptr) << "nothing moves while nothing changes";

    model->dismissOperatorToast();
    settle();
    QVariantAnimation* glide = view->noticeGlide().glideOf(line);
    ASSERT_NE(glide, nullptr) << "the line jumped instead of gliding";
    glide->pause();
    view->grab(); // the screen's change draws its pieces once
    const int renders = MidnightPieceCache::of(line)->renders();
    EXPECT_EQ(glide->duration(), 250);
    EXPECT_EQ(glide->easingCurve().type(), QEasingCurve::InOutQuad);
    const int high = view->operatorToast()->geometry().top(); // where the toast was: the column's first place
    EXPECT_LT(high, low.top());
    // The toast's copy fades out meanwhile (0.2 s), over the line gliding into its place.
    const auto at = [&](int ms) {
        glide->setCurrentTime(ms);
        for (CameraPieceMotion* motion : motions()) motion->setCurrentTime(std::min(ms, motion->duration()));
        settle();
    };
    at(0);
    EXPECT_EQ(line->geometry().top(), low.top());
    at(125);
    EXPECT_EQ(line->geometry().top(), (low.top() + high) / 2) << "half-way at half time";
    EXPECT_EQ(line->geometry().left(), low.left());
    EXPECT_EQ(line->size(), low.size());
    shot("notice-gliding-125ms");
    at(250);
    EXPECT_EQ(line->geometry().top(), high);
    shot("notice-glided");
    view->grab();
    EXPECT_EQ(MidnightPieceCache::of(line)->renders(), renders) << "moving the line drew it again";
}

// The notices hang under the top row, which stays while the chrome comes and goes: during the
// chrome's fade out and back in they keep their places.
TEST_F(CameraScreenMotion, NoticesKeepTheirPlacesWhileTheChromeComesAndGoes)
{
    showLive(false, /*countdown=*/true);
    model->revealLiveChrome();
    clock.advance(std::chrono::milliseconds(3800));
    model->chooseLocalCamera("cam-b"); // a status line on show when the chrome hides
    settle();
    for (CameraPieceMotion* motion : motions()) motion->setCurrentTime(motion->duration());
    settle();
    ASSERT_EQ(view->statusLines().size(), 1u);
    CameraToastView* line = view->statusLines()[0];
    const QRect place = line->geometry();
    const QImage before = shot("notices-chrome-shown");

    clock.advance(std::chrono::milliseconds(200)); // 4 s after the reveal: the chrome hides
    settle();
    ASSERT_FALSE(view->chromeShown());
    QVariantAnimation* fade = view->chromeFade();
    ASSERT_EQ(fade->state(), QAbstractAnimation::Running);
    fade->pause();
    fade->setCurrentTime(125);
    EXPECT_EQ(line->geometry(), place);
    EXPECT_EQ(view->noticeGlide().glideOf(line), nullptr);
    shot("notices-chrome-fading");
    fade->setCurrentTime(250);
    settle();
    EXPECT_FALSE(view->controlBar()->isVisible()) << "the chrome has gone";
    EXPECT_EQ(line->geometry(), place);
    const QImage hidden = shot("notices-chrome-hidden");
    const QPoint inside = place.center();
    EXPECT_EQ(hidden.pixel(inside), before.pixel(inside)) << "the line is drawn where it was";

    model->revealLiveChrome();
    settle();
    ASSERT_TRUE(view->chromeShown());
    EXPECT_EQ(line->geometry(), place);
    EXPECT_EQ(view->noticeGlide().glideOf(line), nullptr);
}

TEST_F(CameraScreenMotion, NoticesMoveAtOnceUnderReduceMotion)
{
    showLive(true, /*countdown=*/true);
    toastFromAna("Hello");
    model->chooseLocalCamera("cam-b");
    settle();
    CameraToastView* line = view->statusLines().at(0);
    const int toastTop = view->operatorToast()->geometry().top();
    model->dismissOperatorToast();
    settle();
    EXPECT_EQ(view->noticeGlide().glideOf(line), nullptr);
    EXPECT_EQ(line->geometry().top(), toastTop);
}

// The mute key lights up and goes out in place over 0.16 s, ease-in-out (the mute it shows);
// other keys keep the key's own 0.18 s; with reduce motion it changes at once.
TEST_F(CameraScreenMotion, MuteKeyLightsInPlaceOverASixthOfASecond)
{
    showLive(false);
    MidnightKeyButton* mute = view->controlBar()->key(ControlBarKey::Role::mute);
    ASSERT_NE(mute, nullptr);
    EXPECT_DOUBLE_EQ(mute->litLevel(), 0);
    apply([](auto& i) { i.isAudioMuted = true; });
    ASSERT_EQ(view->controlBar()->key(ControlBarKey::Role::mute), mute) << "the same key, not a new one drawn lit";
    EXPECT_EQ(mute->accessibleName(), "Unmute audio");
    EXPECT_EQ(mute->accessibleDescription(), "Muted");
    QVariantAnimation* lit = mute->litAnimation();
    ASSERT_EQ(lit->state(), QAbstractAnimation::Running);
    lit->pause();
    EXPECT_EQ(lit->duration(), 160);
    EXPECT_EQ(lit->easingCurve().type(), QEasingCurve::InOutQuad);
    lit->setCurrentTime(40);
    EXPECT_NEAR(mute->litLevel(), 0.125, 1e-9); // ease-in-out: slow at first
    lit->setCurrentTime(80);
    EXPECT_NEAR(mute->litLevel(), 0.5, 1e-9);
    shot("mute-key-80ms");
    lit->setCurrentTime(160);
    EXPECT_DOUBLE_EQ(mute->litLevel(), 1);
    shot("mute-key-lit");
    apply([](auto& i) { i.isAudioMuted = false; });
    ASSERT_EQ(lit->state(), QAbstractAnimation::Running);
    EXPECT_EQ(lit->duration(), 160) << "going out takes as long";

    // The camera key (lit while the shared camera is off) keeps the key's own motion.
    apply([](auto& i) { i.isSharedCameraEnabled = false; });
    MidnightKeyButton* camera = view->controlBar()->key(ControlBarKey::Role::camera);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->litAnimation()->duration(), 180);
}

TEST_F(CameraScreenMotion, MuteKeyLightsAtOnceUnderReduceMotion)
{
    showLive(true);
    MidnightKeyButton* mute = view->controlBar()->key(ControlBarKey::Role::mute);
    ASSERT_NE(mute, nullptr);
    apply([](auto& i) { i.isAudioMuted = true; });
    EXPECT_EQ(view->controlBar()->key(ControlBarKey::Role::mute), mute);
    EXPECT_NE(mute->litAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_DOUBLE_EQ(mute->litLevel(), 1);
}

// The desktop's wish changes while the screen shows: the pieces, the keys on show and the
// notices follow it from then on, both ways.
TEST_F(CameraScreenMotion, AChangeOfTheDesktopsWishWhileTheScreenShowsIsFollowed)
{
    showLive(false, /*countdown=*/true);
    view->setReduceMotion(true);
    MidnightKeyButton* mute = view->controlBar()->key(ControlBarKey::Role::mute);
    ASSERT_NE(mute, nullptr);
    apply([](auto& i) { i.isAudioMuted = true; });
    EXPECT_NE(mute->litAnimation()->state(), QAbstractAnimation::Running) << "a key made before the change";
    EXPECT_DOUBLE_EQ(mute->litLevel(), 1);
    bringEveryPiece();
    ASSERT_NE(view->codeCard(), nullptr);
    EXPECT_TRUE(motions().empty());
    shot("reduce-motion-turned-on-1000x680");
    view->resize(720, 540);
    settle();
    EXPECT_TRUE(motions().empty()) << "the smallest window";
    shot("reduce-motion-turned-on-720x540");
    CameraToastView* line = view->statusLines().at(0);
    model->dismissOperatorToast();
    settle();
    EXPECT_EQ(view->noticeGlide().glideOf(line), nullptr) << "a notice glided";

    view->setReduceMotion(false);
    apply([](auto& i) { i.isAudioMuted = false; });
    EXPECT_EQ(mute->litAnimation()->state(), QAbstractAnimation::Running) << "the key still lights at once";
    QWidget* card = view->codeCard();
    model->closeCodeCard();
    settle();
    EXPECT_NE(motionOf(card), nullptr) << "the code card still goes at once";
}

// The desktop asks for no motion while the chrome fades out: it is gone at once, with no step
// in between, and nothing else of the screen goes on moving.
TEST_F(CameraScreenMotion, ATurnMidwayEndsTheRunningMotionAtOnce)
{
    showLive(false);
    model->revealLiveChrome();
    clock.advance(std::chrono::milliseconds(4000)); // the chrome hides
    settle();
    ASSERT_FALSE(view->chromeShown());
    QVariantAnimation* fade = view->chromeFade();
    ASSERT_EQ(fade->state(), QAbstractAnimation::Running);
    fade->pause();
    fade->setCurrentTime(100);
    ASSERT_TRUE(view->controlBar()->isVisible()) << "half-way, the bar still shows";
    shot("reduce-motion-midway-before");

    view->setReduceMotion(true);
    settle();
    EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped) << "the chrome went on fading";
    EXPECT_FALSE(view->controlBar()->isVisible()) << "the chrome is not where it was going";
    EXPECT_TRUE(motions().empty()) << "a piece went on moving after the desktop asked for no motion";
    shot("reduce-motion-midway-after");
}

// With reduce motion everything comes and goes at once: no motion runs, nothing lingers.
TEST_F(CameraScreenMotion, ReduceMotionShowsAndRemovesAtOnce)
{
    showLive(true, /*countdown=*/true);
    bringEveryPiece();
    ASSERT_NE(view->codeCard(), nullptr);
    EXPECT_TRUE(motions().empty());
    for (QWidget* piece : std::initializer_list<QWidget*>{view->codeCard(), view->operatorToast(), view->statusLines().back()}) {
        EXPECT_DOUBLE_EQ(presence(piece), 1);
        EXPECT_DOUBLE_EQ(scale(piece), 1);
    }
    shot("reduce-motion");
    QPointer<QWidget> card(view->codeCard());
    model->closeCodeCard();
    model->dismissOperatorToast();
    settle();
    EXPECT_TRUE(card.isNull());
    EXPECT_TRUE(motions().empty());
    std::size_t copies = 0;
    for (QAbstractButton* v : view->findChildren<QAbstractButton*>())
        copies += dynamic_cast<CameraToastView*>(v) && v->text() == "Ana: Hello" && v->isVisible();
    EXPECT_EQ(copies, 0u);
}

} // namespace
} // namespace velmora
