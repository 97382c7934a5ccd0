// The viewer screen as a user meets it, against the stand-ins on loopback: ffmpeg publishes
// colour bars and a tone into the SRT relay stand-in (which lists its paths over HTTPS), the
// official JavaScript messaging client plays the camera (and an intruder) on the messaging
// stand-in, and the screen runs offscreen with the app's own player, chat client, code
// resolver and stream recorder. Screenshots of each state go to
// <build>/tests/ui/viewer/screenshots/.

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/platform/MovieWriter.h"
#include "Velmora/recording/StreamRecorder.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/viewer/AblyWatchMessaging.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/views/FeedFinderPage.h"
#include "Velmora/ui/viewer/views/SessionOverlay.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/ViewerToast.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/media/PatternPublisher.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/Screenshots.h"
#include "tests/support/viewer/WatchStandIns.h"
#include "tests/ui/viewer/FakeWatchServices.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::AblyStandIn;
using testing::JsPuppet;
using testing::QtTestLoop;

bool waitForRoad(const std::function<bool()>& done, int seconds = 30)
{
    return QtTestLoop::runUntil(done, std::chrono::seconds(seconds));
}

void roadScreenshot(QWidget& widget, const std::string& name)
{
    EXPECT_TRUE(test::waitForStillness(widget)) << name;
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(widget.grab().save(dir + "/road-" + QString::fromStdString(name) + ".png")) << name;
}

// Everything but the screen: relay, publisher, messaging stand-in, and the collaborators the
// screen is given.
struct ViewerRoad : test::WatchStandIns {
    bool ready(std::string& why)
    {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (!test::ChildProcess::available(program)) {
                why = std::string(program) + " is not installed (scripts/install-deps)";
                return false;
            }
        modules = JsPuppet::install(why);
        if (modules.empty()) return false;
        test::ensureApplication();
        // The main queue runs on the widgets' event loop (QtTestLoop's own install does this
        // only when it makes the application itself).
        MainQueue::setExecutor([](std::function<void()> work) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
        });
        return startStandIns(why) == Start::ok;
    }

    bool publish(const std::string& path)
    {
        publisher = test::publishPattern(*relay, path);
        return publisher != nullptr;
    }

    WatchScreenModel::Environment environment()
    {
        WatchScreenModel::Environment env = standInEnvironment(std::make_shared<UnavailableOpenVoice>());
        env.avSend = sender; // the virtual devices are not installed here: a stand-in that counts
        env.makePlayer = [this](const std::string& host, int, std::vector<std::string> ids, int latency) {
            auto engine = std::make_unique<test::FakeAudioPlaybackEngine>();
            sound = engine->record();
            return SRTPlayer::create(host, relay->srtPort(), std::move(ids), latency, {}, std::move(engine));
        };
        env.fetchFeeds = [this](std::function<void(FeedDiscovery::FeedsResult)> done) {
            FeedDiscovery::fetchFeeds(*web, "https://127.0.0.1:" + std::to_string(relay->apiPort()) + "/v3/paths/list",
                                      std::move(done));
        };
        return env;
    }

    std::shared_ptr<test::FakeAudioPlaybackEngine::Record> sound;
    std::shared_ptr<test::FakeAVSender> sender = std::make_shared<test::FakeAVSender>();
};

/// Waits until the screen's player has shown pictures for a while and played `seconds` of sound.
bool waitForPicturesAndSound(WatchScreen& screen, ViewerRoad& road, double seconds)
{
    return waitForRoad([&] {
        const WatchScreenState& s = screen.model().state();
        if (!s.connected || !road.sound) return false;
        std::lock_guard lock(road.sound->mutex);
        return road.sound->samples.size() >= std::size_t(seconds * 2 * 48000);
    });
}

void expectBarsAndTone(WatchPlayerArea& area, ViewerRoad& road)
{
    ASSERT_TRUE(area.playerView());
    const QImage image = area.playerView()->grab().toImage();
    const double scale = std::min(image.width() / 640.0, image.height() / 360.0);
    const double x0 = (image.width() - 640 * scale) / 2, y0 = (image.height() - 360 * scale) / 2;
    for (int i = 0; i < 7; ++i)
        test::expectPixel(image, int(x0 + (i + 0.5) * 640 * scale / 7), int(y0 + 108 * scale),
                          QColor(test::colourBars[i][0], test::colourBars[i][1], test::colourBars[i][2]),
                          "bar " + std::to_string(i), 16);
    std::lock_guard lock(road.sound->mutex);
    const std::vector<std::int16_t> steady(road.sound->samples.begin() + 2 * 4800, road.sound->samples.end());
    EXPECT_NEAR(test::toneFrequency(steady), test::toneHertz, 10);
}

TEST(WatchScreenRoad, ACodeIsWatchedChattedWithRecordedAndWaitedForAgainWhenTheCameraLeaves)
{
    ViewerRoad road;
    std::string why;
    if (!road.ready(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(road.publish("kivo-camera/studio-a/live")) << "ffmpeg did not publish into the relay";

    JsPuppet camera(road.modules, road.standIn.port(), "kivo-camera-studio-1800000000", AblyStandIn::testKey,
                    {"kivo:watch:482913", "kivo:camera:studio-a"});
    ASSERT_TRUE(waitForRoad([&] { return camera.ready(); }));
    camera.step({{"op", "enter"}, {"channel", "kivo:camera:studio-a"}, {"data", {{"role", "camera"}}}});
    camera.step({{"op", "enter"},
                 {"channel", "kivo:watch:482913"},
                 {"data", {{"room", "studio-a"}, {"streaming", true}, {"streamPath", "kivo-camera/studio-a/live"}}}});

    WatchScreen screen({}, road.environment());
    screen.resize(640, 480);
    screen.show();
    FeedFinderPage& finder = *screen.finder();
    QTest::keyClicks(finder.field(), "482913");
    QTest::mouseClick(finder.findKey(), Qt::LeftButton);
    ASSERT_TRUE(screen.model().state().waitingForCode);
    roadScreenshot(screen, "code-entered");

    // Resolved through the camera's watch presence, played from the relay.
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().player != nullptr; }))
        << "the code never resolved; the camera saw " << nlohmann::json(camera.events).dump();
    EXPECT_EQ(screen.model().state().activePath, "kivo-camera/studio-a/live");
    ASSERT_TRUE(waitForPicturesAndSound(screen, road, 1.5)) << "no pictures or sound";
    WatchPlayerArea& area = *screen.playerArea();
    expectBarsAndTone(area, road);
    roadScreenshot(screen, "playing");

    // The viewer joins the camera's channel: presence, the status request, then chat both ways.
    ASSERT_TRUE(waitForRoad([&] { return !camera.messages("producer:command").empty(); }));
    ViewerChatEntry& entry = *area.chatEntry();
    screen.model().revealControls();
    QTest::mouseClick(entry.chatKey(), Qt::LeftButton);
    QTest::keyClicks(entry.field(), "hello camera");
    QTest::keyClick(entry.field(), Qt::Key_Return);
    ASSERT_TRUE(screen.namePrompt()->isVisible());
    QTest::keyClicks(screen.namePrompt()->field(), "Ana");
    QTest::mouseClick(screen.namePrompt()->button("Save & Send"), Qt::LeftButton);
    ASSERT_TRUE(waitForRoad([&] { return !camera.messages("camera:viewerMessage").empty(); }));
    const nlohmann::json line = camera.messages("camera:viewerMessage").back();
    EXPECT_EQ(line["message"], "hello camera");
    EXPECT_EQ(line["name"], "Ana");
    camera.publish("kivo:camera:studio-a", "camera:viewerMessage",
                   {{"id", "cam-1"}, {"name", "Studio"}, {"initial", "S"}, {"message", "Welcome in"}, {"ts", 1}});
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().viewerToasts.size() == 2; }));
    QApplication::processEvents();
    ASSERT_EQ(area.chatColumn()->toasts().size(), 2u);
    for (ViewerToast* toast : area.chatColumn()->toasts()) EXPECT_TRUE(toast->isVisible());
    EXPECT_GE(area.chatColumn()->height(), area.chatColumn()->toasts()[0]->height() * 2);
    roadScreenshot(screen, "chat");

    // Talkback: the viewer's request reaches the camera on its channel.
    road.talkback->setPressed(true);
    road.talkback->requestTurn("Ana");
    ASSERT_TRUE(waitForRoad([&] {
        for (const auto& m : camera.messages("camera:talkback"))
            if (m.value("action", "") == "request") return true;
        return false;
    })) << "no talkback request reached the camera";
    road.talkback->setPressed(false);

    // Sending to the virtual devices (a stand-in here: the devices are not installed in this
    // fixture): the key starts the sender and the player's pictures and sound reach it, the
    // sound as the blocks the player decoded, with stream times on the pictures' clock. The
    // stream is on screen: the sender gets the pictures decoded for it, never the samples to
    // decode again (its port takes no packets at all).
    QTest::mouseClick(area.mediaKeys()->sendKey(), Qt::LeftButton);
    EXPECT_EQ(road.sender->calls, std::vector<std::string>{"start"});
    ASSERT_TRUE(waitForRoad([&] { return road.sender->pictures > 30 && road.sender->blocks().size() > 30; }));
    EXPECT_EQ(road.sender->videoSamples, 0) << "the stream was handed over to decode a second time";
    {
        const auto blocks = road.sender->blocks();
        const auto video = road.sender->lastVideoTime();
        ASSERT_TRUE(video && video->isValid());
        double previous = -1;
        for (const auto& block : blocks) {
            ASSERT_TRUE(block.presentationTime.isValid());
            EXPECT_GT(block.presentationTime.seconds(), previous) << "stream times rise block by block";
            previous = block.presentationTime.seconds();
        }
        // The publisher muxes sound and pictures together; a PES of grouped packets and the
        // latest picture's place in the stream keep them well within two seconds.
        EXPECT_NEAR(blocks.back().presentationTime.seconds(), video->seconds(), 2.0);
    }

    // Recording what arrives: a few seconds of stream, then a part ffprobe reads.
    ASSERT_TRUE(road.defaults.set("recordFolder", (road.dir.path() / "records").string()));
    ViewerControlCluster& keys = *area.mediaKeys();
    QTest::mouseClick(keys.recordKey(), Qt::LeftButton);
    ASSERT_TRUE(waitForRoad([&] { return road.streamRecorder->recordingUI(); }));
    std::size_t heard = 0;
    {
        std::lock_guard lock(road.sound->mutex);
        heard = road.sound->samples.size();
    }
    ASSERT_TRUE(waitForRoad([&] {
        std::lock_guard lock(road.sound->mutex);
        return road.sound->samples.size() >= heard + 3 * 2 * 48000;
    }));
    roadScreenshot(screen, "recording");
    QTest::mouseClick(keys.recordKey(), Qt::LeftButton);
    road.streamRecorder->drain();
    ASSERT_TRUE(waitForRoad([&] { return !road.recorded.empty(); })) << "no part was completed";
    ASSERT_EQ(road.recorded[0].size(), 1u);
    const auto part = road.recorded[0][0];
    EXPECT_NE(part.filename().string().find("482913"), std::string::npos) << "the code labels the part";
    const auto probe = test::probeMovie(part);
    const auto video = test::streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "h264");
    EXPECT_EQ(video[0].value("width", 0), 640);
    EXPECT_EQ(test::streamsOf(probe, "audio").size(), 1u);

    // The camera goes away: the screen waits for the same code again, chat closed.
    camera.step({{"op", "bye"}});
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().waitingForCode; }));
    EXPECT_EQ(screen.model().state().player, nullptr);
    EXPECT_EQ(screen.model().chat().room(), "");
    ASSERT_TRUE(finder.isVisible());
    EXPECT_TRUE(finder.waitingRow()->isVisible());
    roadScreenshot(screen, "camera-left");
}

TEST(WatchScreenRoad, AFeedIsFoundByNameOnTheRelaysList)
{
    ViewerRoad road;
    std::string why;
    if (!road.ready(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(road.publish("kivo-camera/harbor-cam/live")) << "ffmpeg did not publish into the relay";

    WatchScreen screen({}, road.environment());
    screen.resize(640, 480);
    screen.show();
    QTest::keyClicks(screen.finder()->field(), "harbor-cam");
    QTest::keyClick(screen.finder()->field(), Qt::Key_Return);
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().player != nullptr; })) << "the feed was not found";
    EXPECT_EQ(screen.model().state().activePath, "kivo-camera/harbor-cam/live");
    EXPECT_EQ(screen.model().state().note, std::nullopt);
    ASSERT_TRUE(waitForPicturesAndSound(screen, road, 1.0));
    expectBarsAndTone(*screen.playerArea(), road);
}

TEST(WatchScreenRoad, AJoinedSessionEndsWhenItsCameraEndsItAndNotWhenAnotherClientSaysSo)
{
    ViewerRoad road;
    std::string why;
    if (!road.ready(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(road.publish("kivo-camera/studio-b/live")) << "ffmpeg did not publish into the relay";
    JsPuppet camera(road.modules, road.standIn.port(), "kivo-camera-studio-b-1800000000", AblyStandIn::testKey,
                    {"kivo:camera:studio-b"});
    ASSERT_TRUE(waitForRoad([&] { return camera.ready(); }));
    camera.step({{"op", "enter"}, {"channel", "kivo:camera:studio-b"}, {"data", {{"role", "camera"}}}});
    ASSERT_TRUE(waitForRoad([&] { return camera.count("done") >= 1; }));

    int closes = 0;
    WatchScreenModel::Parameters parameters;
    parameters.initialStreamPath = "kivo-camera/studio-b/live";
    parameters.onClose = [&] { ++closes; };
    WatchScreen screen(parameters, road.environment());
    screen.resize(800, 450);
    screen.show();
    ASSERT_TRUE(waitForPicturesAndSound(screen, road, 1.0));
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().hasReceivedFirstFrame; }));
    WatchPlayerArea& area = *screen.playerArea();
    EXPECT_TRUE(waitForRoad([&] { return !area.cover()->isVisible(); })) << "the cover lifts (a fade of 0.35 s)";
    expectBarsAndTone(area, road);
    ASSERT_TRUE(waitForRoad([&] { return screen.model().chat().cameraMember().has_value(); }));
    screen.model().revealControls();
    roadScreenshot(screen, "joined-playing");

    // Someone else with the key claims the camera role and says the share ended.
    JsPuppet intruder(road.modules, road.standIn.port(), "intruder", AblyStandIn::testKey, {"kivo:camera:studio-b"});
    ASSERT_TRUE(waitForRoad([&] { return intruder.ready(); }));
    intruder.step({{"op", "enter"}, {"channel", "kivo:camera:studio-b"}, {"data", {{"role", "camera"}}}});
    intruder.publish("kivo:camera:studio-b", "camera:state", {{"sharingState", "ended"}});
    intruder.publish("kivo:camera:studio-b", "camera:controlState",
                     {{"isStreaming", false}, {"lastControlAction", "remoteStop"}});
    ASSERT_TRUE(waitForRoad([&] { return intruder.count("done") >= 3; }));
    // The camera's own report comes after the intruder's on the viewer's one connection: once
    // it has been applied, the intruder's have been judged.
    camera.publish("kivo:camera:studio-b", "camera:state", {{"sharingState", "live"}, {"cameraEnabled", true}});
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().viewerSharingState == CameraSharingState::live; }));
    EXPECT_FALSE(screen.model().state().streamEnded);

    // The camera itself ends the share.
    camera.publish("kivo:camera:studio-b", "camera:state", {{"sharingState", "ended"}});
    ASSERT_TRUE(waitForRoad([&] { return screen.model().state().streamEnded; }));
    ASSERT_TRUE(screen.overlay()->isVisible());
    EXPECT_EQ(screen.overlay()->title()->text().toStdString(), "Live camera ended");
    roadScreenshot(screen, "joined-ended");
    ASSERT_TRUE(waitForRoad([&] { return closes == 1; })) << "the screen closes after the end";
    EXPECT_EQ(screen.model().state().player, nullptr);
}

} // namespace
} // namespace velmora
