// The guest's call keys on the viewer screen as a user meets them: under Xvfb, a joined
// session's viewer watches the camera's stream (ffmpeg's colour bars through the SRT relay
// stand-in), asks to join with its camera through the Join key and its prompt, the camera's
// side (our own TwoWayCamera as host, over stand-in channels) accepts, and the docked chrome
// shows the call's microphone, camera and Leave keys; clicks on them reach the camera as
// presence and "left", and after Leave the same stream goes on playing on screen and the Join
// key comes back. Each state leaves a screenshot of the window as the display shows it in
// <build>/tests/ui/viewer/screenshots/call-*.png.
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/viewer/views/ViewerCallKeys.h"
#include "Velmora/ui/viewer/views/ViewerLiveBadge.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "tests/media/PatternPublisher.h"
#include "tests/support/Processes.h"
#include "tests/support/qt/Screenshots.h"
#include "tests/support/qt/XvfbApplication.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/ui/viewer/WatchJoinFixture.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Runs the main queue and Qt's events until `done` holds, for at most `limit`.
bool settleUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        MainQueue::drain();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Lets the window's changes reach the display (main queue and Qt events, 150 ms of real time).
void settle()
{
    const auto until = std::chrono::steady_clock::now() + 150ms;
    while (std::chrono::steady_clock::now() < until) {
        MainQueue::drain();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

void callScreenshot(QWidget& window, const std::string& name)
{
    MainQueue::drain();
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
    QDir().mkpath(dir);
    const QImage shown = test::shownOnDisplay(window);
    EXPECT_FALSE(shown.isNull()) << name;
    EXPECT_TRUE(shown.save(dir + "/call-" + QString::fromStdString(name) + ".png")) << name;
}

struct CallScreenFixture : test::JoinFixture {
    ~CallScreenFixture()
    {
        delete screen;
        screen = nullptr;
        screenModel = nullptr;
        MainQueue::drain();
    }
    /// The camera's stream on the relay stand-in; false when ffmpeg could not publish it.
    bool publish()
    {
        auto started = test::SRTRelay::start({});
        if (!started.ok()) return false;
        relay = std::move(started.value());
        ffmpeg = test::publishPattern(*relay, "kivo-camera/acme/cam-a/live");
        return ffmpeg != nullptr;
    }
    WatchScreen& openScreen(QSize size)
    {
        // The app's hand-off, as CallGuestMedia::joinWatching makes it: the call borrows the
        // stream the viewer watches.
        handOff = [this] { conversation->borrowPlayer(player()); };
        WatchScreenModel::Parameters p = joinedSession();
        prepare(p);
        WatchScreenModel::Environment env = environment();
        // Players read the relay; each counts the pictures it decodes.
        env.makePlayer = [this](const std::string&, int, std::vector<std::string> ids, int latency) {
            auto player = SRTPlayer::create("127.0.0.1", relay->srtPort(), ids, latency, {},
                                            std::make_unique<test::FakeAudioPlaybackEngine>());
            player->onDecodedFrame = [count = pictures] { ++*count; };
            players.push_back({"127.0.0.1", relay->srtPort(), std::move(ids), latency, player});
            return player;
        };
        screen = new WatchScreen(std::move(p), std::move(env));
        screenModel = &screen->model();
        screen->resize(size);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen));
        settle();
        return *screen;
    }
    void click(QAbstractButton* button)
    {
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isVisible()) << button->accessibleName().toStdString();
        ASSERT_TRUE(button->isEnabled()) << button->accessibleName().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    std::unique_ptr<test::SRTRelay> relay;
    std::unique_ptr<test::ChildProcess> ffmpeg;
    std::shared_ptr<std::atomic<int>> pictures = std::make_shared<std::atomic<int>>(0);
    WatchScreen* screen = nullptr;
};

class WatchScreenCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!test::startXvfbApplication(why)) GTEST_SKIP() << why;
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
    }
};

TEST_F(WatchScreenCall, TheGuestTalksSwitchesItsCameraAndLeavesWhileTheViewingGoesOn)
{
    CallScreenFixture f;
    ASSERT_TRUE(f.publish()) << "ffmpeg did not publish the camera's stream";
    WatchScreen& screen = f.openScreen({460, 760});
    WatchPlayerArea& area = *screen.playerArea();
    // The stream plays; the chrome shows after a click on the picture.
    ASSERT_TRUE(settleUntil(
        [&] { return screen.model().state().connected && screen.model().state().hasReceivedFirstFrame; }, 60s));
    QTest::mouseClick(&area, Qt::LeftButton, {}, QPoint(230, 400));
    settle();
    ViewerCallKeys& keys = *area.callKeys();
    EXPECT_FALSE(keys.isVisible()) << "no call, no call keys";

    f.startHost();
    settle();
    f.click(area.joinKey());
    ASSERT_TRUE(screen.joinPrompt()->isVisible());
    f.click(screen.joinPrompt()->button("Join with camera"));
    ASSERT_TRUE(f.host->pendingJoin);
    ASSERT_TRUE(f.host->acceptJoin());
    ASSERT_TRUE(f.host->beginCall());
    settle();
    ASSERT_EQ(f.approved.size(), 1u);
    const std::shared_ptr<SRTPlayer> watched = f.player();
    ASSERT_EQ(screen.model().conversation().player(), watched);

    // In the call: microphone closed (lit), camera on, Leave.
    ASSERT_TRUE(keys.isVisible());
    EXPECT_FALSE(area.joinKey()->isVisible());
    EXPECT_EQ(keys.microphoneKey()->text().toStdString(), "Unmute");
    EXPECT_TRUE(keys.microphoneKey()->keyStyle().lit);
    EXPECT_EQ(keys.cameraKey()->accessibleName().toStdString(), "Turn camera off");
    EXPECT_FALSE(keys.cameraKey()->keyStyle().lit);
    EXPECT_EQ(keys.leaveKey()->text().toStdString(), "Leave");
    for (QWidget* key : std::initializer_list<QWidget*>{keys.microphoneKey(), keys.cameraKey(), keys.leaveKey()}) {
        EXPECT_GE(key->width(), key->minimumSizeHint().width()) << "a key is cut";
        EXPECT_TRUE(area.rect().contains(QRect(key->mapTo(&area, QPoint(0, 0)), key->size()))) << "a key is off screen";
    }
    EXPECT_FALSE(keys.geometry().intersects(area.backKey()->geometry())) << "the keys cover the back key";
    callScreenshot(screen, "portrait-muted");

    // Talk: the camera hears the microphone open.
    f.click(keys.microphoneKey());
    EXPECT_TRUE(screen.model().conversation().speaking);
    EXPECT_FALSE(f.host->remoteMicrophoneMuted);
    EXPECT_EQ(keys.microphoneKey()->text().toStdString(), "Mute");
    EXPECT_FALSE(keys.microphoneKey()->keyStyle().lit);

    // Camera off: the camera sees it go, the key lights.
    f.click(keys.cameraKey());
    EXPECT_FALSE(f.host->remoteCameraEnabled);
    EXPECT_EQ(keys.cameraKey()->accessibleName().toStdString(), "Turn camera on");
    EXPECT_TRUE(keys.cameraKey()->keyStyle().lit);
    callScreenshot(screen, "portrait-speaking-camera-off");

    // A wide window: the keys sit in the top row, beside the back key.
    screen.resize(960, 540);
    settle();
    ASSERT_TRUE(keys.isVisible());
    EXPECT_EQ(keys.y() + keys.height() / 2, area.backKey()->y() + area.backKey()->height() / 2);
    EXPECT_FALSE(keys.geometry().intersects(area.liveBadge()->geometry()));
    callScreenshot(screen, "landscape");

    // A narrow window: the keys take a line of their own under the top row, the note under them.
    screen.resize(360, 700);
    settle();
    ASSERT_TRUE(keys.isVisible());
    EXPECT_GT(keys.y(), area.backKey()->geometry().bottom());
    EXPECT_LE(keys.geometry().right(), area.width());
    EXPECT_GT(area.joinNote()->y(), keys.geometry().bottom());
    callScreenshot(screen, "narrow");
    screen.resize(960, 540);
    settle();

    // Without the call's player the media keys wait; Leave does not.
    screen.model().conversation().borrowPlayer(nullptr);
    settle();
    EXPECT_FALSE(keys.microphoneKey()->isEnabled());
    EXPECT_FALSE(keys.cameraKey()->isEnabled());
    EXPECT_TRUE(keys.leaveKey()->isEnabled());
    callScreenshot(screen, "landscape-no-player");
    screen.model().conversation().borrowPlayer(watched);
    settle();

    // Leave: the camera hears it, the call's keys go, the same stream stays on screen.
    bool peerLeft = false;
    CallSubscription hostHears = f.host->onPeerLeft.subscribe([&] { peerLeft = true; });
    f.click(keys.leaveKey());
    EXPECT_TRUE(peerLeft);
    EXPECT_FALSE(f.host->callActive());
    EXPECT_FALSE(keys.isVisible());
    EXPECT_EQ(f.player(), watched);
    ASSERT_EQ(screen.playerArea(), &area) << "the player layer stays";
    ASSERT_TRUE(area.playerView());
    EXPECT_TRUE(watched->started()) << "the viewing goes on";
    const int atLeave = *f.pictures;
    EXPECT_TRUE(settleUntil([&] { return *f.pictures > atLeave + 30; }, 60s)) << "a second of pictures after Leave";
    EXPECT_EQ(f.players.size(), 1u) << "the same player, never a new one";
    EXPECT_TRUE(area.joinKey()->isVisible()) << "the viewer may ask again";
    callScreenshot(screen, "left-watching");
}

} // namespace
} // namespace velmora
