// The viewer screen as a user meets it, on a real display and real sound: under Xvfb, with a
// private PipeWire that has the virtual microphone installed and the virtual camera service
// running, the SRT relay stand-in (ffmpeg publishes colour bars and a 1 kHz tone), the
// messaging stand-in with the official JavaScript client as the camera, and the web-API
// stand-in resolving the share code. The open-voice line asks the camera over messaging and
// connects to the calls' scripted room. The viewer's sound is heard on the private sink's monitor,
// what goes to the virtual devices is read from them, the recording is read by ffprobe, and
// the share ends when the camera ends it. Each state leaves a screenshot of the window as the
// display shows it in <build>/tests/ui/viewer/screenshots/user-*.png.
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/calls/ReturnTokenAPI.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/platform/MovieWriter.h"
#include "Velmora/platform/avahi/AvahiServiceWatcher.h"
#include "Velmora/avfeed/LANFeed.h"
#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"
#include "Velmora/sessions/FeedDiscovery.h"
#include "Velmora/recording/StreamRecorder.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/viewer/AblyWatchMessaging.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/views/SessionOverlay.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/FeedFinderPage.h"
#include "Velmora/ui/viewer/views/ViewerElidedLabel.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "tests/media/PatternPublisher.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/audio/VirtualMicrophoneRig.h"
#include "tests/support/https/HTTPServer.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/srt/SRTRelayControlAPI.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/Screenshots.h"
#include "tests/support/qt/XvfbApplication.h"
#include "tests/support/viewer/WatchStandIns.h"
#include "tests/support/webapi/WebAPIStandIn.h"
#include "tests/ui/midnight/HostileText.h"
#include "tests/ui/viewer/ScriptedOpenVoice.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AblyStandIn;
using testing::JsPuppet;
using testing::QtTestLoop;

constexpr const char* shareCode = "123456";
// What the web-API stand-in resolves every code to.
constexpr const char* streamPath = "kivo-camera/acme/cam-a/live";
constexpr const char* cameraChannel = "kivo:camera:acme/cam-a";

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) { return QtTestLoop::runUntil(done, limit); }

bool startApplication(std::string& why)
{
    if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    if (!test::startXvfbApplication(why)) return false;
    QtTestLoop::install();
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
    return true;
}

// What the display shows of the window (not what the widget would paint offscreen), once still.
QImage onDisplay(QWidget& window) { return test::shownOnDisplay(window); }

void screenshot(QWidget& window, const std::string& name)
{
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(onDisplay(window).save(dir + "/user-" + QString::fromStdString(name) + ".png")) << name;
}

void click(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// The frequency of the tone in a 16-bit stereo WAV (plain 44-byte header, as pw-record writes
// it): 48 kHz over the median distance between the left channel's rising zero crossings in the
// 20 ms blocks that carry sound (the device is silent before the stream starts, and a busy
// machine may leave gaps; neither moves the median). 0 with less than `minimumSeconds` of sound.
double toneInRecording(const fs::path& wav, double minimumSeconds)
{
    const std::vector<unsigned char> bytes = test::readFile(wav);
    constexpr std::size_t header = 44, frameBytes = 4, block = 960;
    if (bytes.size() <= header) return 0;
    const std::size_t frames = (bytes.size() - header) / frameBytes;
    auto left = [&](std::size_t frame) {
        const std::size_t at = header + frame * frameBytes;
        return std::int16_t(bytes[at] | (bytes[at + 1] << 8));
    };
    std::size_t loudBlocks = 0;
    std::vector<std::size_t> periods;
    constexpr std::size_t none = std::size_t(-1);
    std::size_t lastCrossing = none;
    for (std::size_t start = 0; start + block <= frames; start += block) {
        double energy = 0;
        for (std::size_t i = start; i < start + block; ++i) energy += double(left(i)) * left(i);
        if (std::sqrt(energy / block) < 500) {
            lastCrossing = none;
            continue;
        }
        ++loudBlocks;
        for (std::size_t i = std::max<std::size_t>(start, 1); i < start + block; ++i) {
            if (!(left(i - 1) < 0 && left(i) >= 0)) continue;
            if (lastCrossing != none) periods.push_back(i - lastCrossing);
            lastCrossing = i;
        }
    }
    if (double(loudBlocks * block) / 48000.0 < minimumSeconds || periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return 48000.0 / double(periods[periods.size() / 2]);
}

// pw-record on one node of the private PipeWire, into `wav`, until stopped.
struct Listener {
    Listener(test::PrivatePipeWire& pipewire, const std::vector<std::string>& target, fs::path wavFile)
        : wav(std::move(wavFile))
    {
        std::vector<std::string> args{"pw-record"};
        args.insert(args.end(), target.begin(), target.end());
        for (const char* a : {"--rate", "48000", "--channels", "2", "--format", "s16"}) args.push_back(a);
        args.push_back(wav.string());
        pid = test::startProcess(args, pipewire.environment());
    }
    ~Listener() { stop(); }
    void stop()
    {
        if (pid > 0) test::stopProcess(pid, 10);
        pid = -1;
    }
    fs::path wav;
    int pid = -1;
};

class WatchScreenUser : public ::testing::Test, protected test::WatchStandIns {
protected:
    void SetUp() override
    {
        std::string why;
        for (const char* program : {"ffmpeg", "ffprobe", "pw-record", "pw-cli"})
            if (!test::ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        if (!startApplication(why)) GTEST_SKIP() << why;
        modules = JsPuppet::install(why);
        if (modules.empty()) GTEST_SKIP() << why;

        // PipeWire first: everything after talks to it (the player's sound, the virtual devices).
        rig = std::make_unique<test::VirtualMicrophoneRig>();
        if (rig->missingPrograms()) GTEST_SKIP() << rig->failure();
        ASSERT_EQ(rig->failure(), "");
        test::ChildProcess::Options serviceOptions;
        serviceOptions.quiet = false;
        cameraService = std::make_unique<test::ChildProcess>(std::vector<std::string>{VELMORA_CAMERA_EXTENSION}, serviceOptions);
        ASSERT_TRUE(rig->pipewire().waitForNode(VelmoraCameraDeviceDescriptor::compatibility().uid()));
        runtime = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(waitFor([&] { return fs::exists(runtime / "velmora-av" / "camera-sink.sock"); }));

        const Start started = startStandIns(why);
        if (started == Start::unavailable) GTEST_SKIP() << why;
        ASSERT_EQ(started, Start::ok) << why;
        webAPI = std::make_unique<test::WebAPIStandIn>(tls());
        ASSERT_NE(webAPI->port(), 0);
    }

    void TearDown() override
    {
        screen.reset();
        camera.reset();
        if (avSend) {
            avSend->stop();
            avSend->waitForQueue();
        }
        MainQueue::drain();
        session.reset();
        QtTestLoop::runUntil([] { return false; }, 50ms);
        if (webAPI) webAPI->stop();
        publisher.reset();
        if (cameraService) cameraService->stop(SIGTERM);
        rig.reset();
    }

    /// The viewer screen opened from a share code resolved at the web API, as the entry screen
    /// opens it, with the camera (the JavaScript client) in its conversation lobby and the
    /// relay playing.
    void openScreen()
    {
        publisher = test::publishPattern(*relay, streamPath);
        ASSERT_TRUE(publisher) << "ffmpeg did not publish into the relay";
        camera = std::make_unique<JsPuppet>(modules, standIn.port(), "kivo-camera-acme-1800000000", AblyStandIn::testKey,
                                            std::vector<std::string>{cameraChannel});
        ASSERT_TRUE(waitFor([&] { return camera->ready(); }));
        // The camera, whose conversation lobby takes requests to join.
        camera->step({{"op", "enter"},
                     {"channel", cameraChannel},
                     {"data",
                      {{"role", "camera"},
                       {"experiment", "conversation-lobby"},
                       {"host", true},
                       {"code", shareCode},
                       {"allowsJoin", true}}}});
        ASSERT_TRUE(waitFor([&] { return camera->count("done") >= 1; }));

        // The code, resolved at the web API as the entry screen does, opens the viewer screen.
        store = std::make_unique<DeviceRecordStore>(keyring);
        auto makeClient = [this] { return CameraShareClient(*web, webAPI->baseURL(), defaults); };
        session = std::make_unique<DeviceSession>(DeviceSession::Dependencies{store.get(), &defaults, makeClient, webAPI->host()});
        std::optional<std::optional<ShareCallError>> resolved;
        session->resolvePendingJoinCode(shareCode, [&](std::optional<ShareCallError> error) { resolved = error; });
        ASSERT_TRUE(waitFor([&] { return resolved.has_value(); }));
        ASSERT_FALSE(*resolved) << "the code did not resolve";
        ASSERT_TRUE(session->viewingSession());
        const CameraViewingSession viewing = *session->viewingSession();
        EXPECT_EQ(viewing.streamPath, streamPath);

        WatchScreenModel::Parameters parameters;
        parameters.initialStreamPath = viewing.streamPath;
        parameters.initialChatRoom = viewing.chatRoom;
        parameters.initialShareCode = viewing.code;
        parameters.onClose = [this] { ++closes; };
        screen = std::make_unique<WatchScreen>(parameters, environment());
        screen->resize(960, 540);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    }

    // The app's collaborators, pointed at the stand-ins and this test's folders.
    WatchScreenModel::Environment environment()
    {
        // The open-voice line talks to the camera over the messaging stand-in; its room is the
        // calls' scripted one (a real room service would need a network namespace).
        WatchScreenModel::Environment env = standInEnvironment(voice.line);
        VelmoraAVSend::Environment sendEnv;
        sendEnv.settings = &defaults;
        avSend = VelmoraAVSend::make(sendEnv);
        env.avSend = WatchAVSender::of(*avSend, [this](const std::vector<std::string>& command) { installerOpened.push_back(command.front()); });
        // The app's player with its PipeWire sound, on the relay's port.
        env.makePlayer = [this](const std::string& host, int, std::vector<std::string> ids, int latency) {
            return SRTPlayer::create(host, relay->srtPort(), std::move(ids), latency);
        };
        env.checkShareStatus = [this](const std::string& code,
                                      std::function<void(ShareResult<CameraShareClient::Resolution>)> done) {
            CameraShareClient(*web, webAPI->baseURL(), defaults).resolve(code, true, std::move(done));
        };
        return env;
    }

    std::unique_ptr<test::VirtualMicrophoneRig> rig;
    std::unique_ptr<test::ChildProcess> cameraService;
    fs::path runtime;
    std::unique_ptr<test::WebAPIStandIn> webAPI;
    test::FakeKeyring keyring;
    std::unique_ptr<DeviceRecordStore> store;
    std::unique_ptr<DeviceSession> session;
    test::ScriptedOpenVoice voice;
    std::shared_ptr<VelmoraAVSend> avSend;
    std::vector<std::string> installerOpened;
    std::unique_ptr<WatchScreen> screen;
    std::unique_ptr<JsPuppet> camera;
    int closes = 0;
};

TEST_F(WatchScreenUser, ResolvesACodeWatchesChatsTalksRecordsSendsToTheDevicesAndSeesTheShareEnd)
{
    ASSERT_NO_FATAL_FAILURE(openScreen());
    JsPuppet& camera = *this->camera;
    screenshot(*screen, "starting");

    // Playing: the bars on the display, the tone on the private sink's monitor.
    Listener sink(rig->pipewire(), {"--target", test::PrivatePipeWire::sinkName, "-P", "{ stream.capture.sink=true }"},
                  dir / "sink.wav");
    ASSERT_GT(sink.pid, 0);
    ASSERT_TRUE(waitFor([&] { return screen->model().state().connected && screen->model().state().hasReceivedFirstFrame; }))
        << "no picture arrived";
    ASSERT_TRUE(waitFor([&] { return toneInRecording(sink.wav, 1.5) > 0; }, 60s)) << "no sound reached the sink";
    sink.stop();
    EXPECT_NEAR(toneInRecording(sink.wav, 1.5), test::toneHertz, 20);
    WatchPlayerArea& area = *screen->playerArea();
    {
        const QImage shown = onDisplay(*screen);
        // The docked picture fills the 960 x 540 window (16:9 like the stream).
        for (int i = 0; i < 7; ++i)
            test::expectPixel(shown, int((i + 0.5) * shown.width() / 7), shown.height() * 108 / 360,
                              QColor(test::colourBars[i][0], test::colourBars[i][1], test::colourBars[i][2]),
                              "bar " + std::to_string(i), 16);
    }
    screen->model().revealControls();
    screenshot(*screen, "playing");

    // Chat both ways; the first line asks for a name.
    ASSERT_TRUE(waitFor([&] { return screen->model().chat().cameraMember().has_value(); }));
    ViewerChatEntry& entry = *area.chatEntry();
    screen->model().revealControls();
    click(entry.chatKey());
    QTest::keyClicks(entry.field(), "hello camera");
    QTest::keyClick(entry.field(), Qt::Key_Return);
    ASSERT_TRUE(screen->namePrompt()->isVisible());
    screenshot(*screen, "name-prompt");
    QTest::keyClicks(screen->namePrompt()->field(), "Ana");
    click(screen->namePrompt()->button("Save & Send"));
    ASSERT_TRUE(waitFor([&] { return !camera.messages("camera:viewerMessage").empty(); }));
    EXPECT_EQ(camera.messages("camera:viewerMessage").back()["message"], "hello camera");
    camera.publish(cameraChannel, "camera:viewerMessage",
                   {{"id", "cam-1"}, {"name", "Studio"}, {"initial", "S"}, {"message", "Welcome in"}, {"ts", 1}});
    ASSERT_TRUE(waitFor([&] { return screen->model().state().viewerToasts.size() == 2; }));
    screenshot(*screen, "chat");

    // A talkback turn asked for reaches the camera.
    talkback->setPressed(true);
    talkback->requestTurn("Ana");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : camera.messages("camera:talkback"))
            if (m.value("action", "") == "request") return true;
        return false;
    })) << "no talkback request reached the camera";
    talkback->setPressed(false);
    talkback->releaseTurn();

    // Open voice: the line asks the camera for its status once it finds the camera; the camera
    // takes voices, the key beside the chat entry asks for a line under the viewer's name, the
    // camera grants it and the line's room connects.
    const auto voiceMessages = [&](const std::string& action) {
        std::vector<json> out;
        for (const auto& m : camera.messages("camera:voice"))
            if (m.value("action", "") == action) out.push_back(m);
        return out;
    };
    const auto wallSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    ASSERT_TRUE(waitFor([&] { return !voiceMessages("statusRequest").empty(); })) << "the line did not ask the camera";
    camera.publish(cameraChannel, "camera:voice",
                   {{"action", "status"}, {"enabled", true}, {"media", "livekit"}, {"count", 0}, {"max", 4},
                    {"ts", wallSeconds()}});
    ASSERT_TRUE(waitFor([&] { return voice.line->state().available; })) << "the camera's status did not arrive";
    screen->model().revealControls();
    ASSERT_TRUE(waitFor([&] {
        const MidnightOpenVoiceKey* key = area.chatColumn()->voiceKey();
        return key && !key->keys().empty() && key->keys().front()->isVisible();
    })) << "no open-voice key beside the chat entry";
    click(area.chatColumn()->voiceKey()->keys().front());
    ASSERT_TRUE(waitFor([&] { return !voiceMessages("join").empty(); })) << "no voice request reached the camera";
    const json voiceJoin = voiceMessages("join").front();
    EXPECT_EQ(voiceJoin["name"], "Ana");
    camera.publish(cameraChannel, "camera:voice",
                   {{"action", "grant"},
                    {"to", screen->model().chat().clientId()},
                    {"request", voiceJoin["request"]},
                    {"media", "livekit"},
                    {"room", ReturnTokenAPI::roomName(shareCode)},
                    {"ts", wallSeconds()}});
    ASSERT_TRUE(waitFor([&] { return voice.line->state().joined; })) << "the voice line did not open";
    ASSERT_EQ(voice.rooms.size(), 1u);
    EXPECT_TRUE(voice.rooms[0]->isConnected());
    screen->model().revealControls();
    screenshot(*screen, "open-voice");

    // The return camera: the key beside mute turns it on. The camera opens on the sender's
    // queue, held here as a camera opening through a slow PipeWire is, while the screen goes
    // on (its heartbeat runs and the key answers); once it runs, its picture is published in
    // the line's room and the key shows it on. Pressed again, the camera closes.
    const auto cameraKey = [&]() -> QWidget* {
        for (QWidget* key : area.chatColumn()->voiceKey()->keys())
            if (key->accessibleName().startsWith("Turn camera")) return key;
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return cameraKey() && voice.line->state().cameraAvailable; })) << "no camera key";
    voice.cameraGranted = true;
    voice.cameraGate = std::make_shared<test::HeldGate>();
    click(cameraKey());
    ASSERT_TRUE(waitFor([&] { return voice.cameraGate->held(); })) << "the camera never began to open";
    bool beat = false;
    QTimer::singleShot(0, [&beat] { beat = true; });
    EXPECT_TRUE(waitFor([&] { return beat; })) << "the screen waited for the camera";
    EXPECT_TRUE(voice.cameraGate->held()) << "the screen waited for the camera";
    EXPECT_TRUE(voice.rooms[0]->videoPublications.empty()) << "published before the camera ran";
    voice.cameraGate->release();
    ASSERT_TRUE(waitFor([&] { return !voice.rooms[0]->videoPublications.empty(); })) << "no picture was published";
    EXPECT_EQ(voice.cameraLog->running.load(), 1);
    ASSERT_TRUE(waitFor([&] { return cameraKey() && cameraKey()->accessibleName() == "Turn camera off"; }))
        << "the key does not show the camera on";
    screen->model().revealControls();
    screenshot(*screen, "open-voice-camera");
    click(cameraKey());
    ASSERT_TRUE(waitFor([&] { return voice.cameraLog->running.load() == 0; })) << "the camera still runs";
    EXPECT_TRUE(waitFor([&] { return cameraKey() && cameraKey()->accessibleName() == "Turn camera on"; }));
    EXPECT_FALSE(voice.line->state().cameraOn);

    // Sending to the virtual devices: the key finds them installed and starts; pictures reach
    // the camera service and the tone comes out of the virtual microphone (the screen hands the
    // sender only the stream's Opus packets, so the tone there went that way).
    screen->model().revealControls();
    ViewerControlCluster& keys = *area.cluster();
    click(keys.sendKey());
    // The key looks the devices up off the GUI thread and acts on the answer.
    ASSERT_TRUE(waitFor([&] { return avSend->active() || !installerOpened.empty(); }))
        << avSend->problem().value_or("");
    EXPECT_TRUE(installerOpened.empty()) << "the devices are installed here";
    ASSERT_TRUE(avSend->active()) << avSend->problem().value_or("");
    Listener microphone(rig->pipewire(), {"--target", test::VirtualMicrophoneRig::nodeName}, dir / "microphone.wav");
    ASSERT_GT(microphone.pid, 0);
    const fs::path framesReceived = runtime / "velmora-av" / "io.velmora.av.state" / "bridge_frames_received";
    ASSERT_TRUE(waitFor([&] {
        std::ifstream in(framesReceived);
        long count = 0;
        return bool(in >> count) && count > 30;
    })) << "no pictures reached the virtual camera";
    // One decode: the pictures on screen are the ones the camera gets.
    EXPECT_EQ(avSend->decodersOpened(), 0) << "the sender decoded the watched stream a second time";
    ASSERT_TRUE(waitFor([&] { return toneInRecording(microphone.wav, 1.0) > 0; }, 60s))
        << "no sound came out of the virtual microphone";
    microphone.stop();
    EXPECT_NEAR(toneInRecording(microphone.wav, 1.0), test::toneHertz, 20);
    screen->model().revealControls();
    screenshot(*screen, "sending");
    click(keys.sendKey());
    EXPECT_TRUE(waitFor([&] { return !avSend->active(); }));

    // Recording what arrives: a few seconds, then a part ffprobe reads.
    ASSERT_TRUE(defaults.set("recordFolder", (dir.path() / "records").string()));
    screen->model().revealControls();
    click(keys.recordKey());
    ASSERT_TRUE(waitFor([&] { return streamRecorder->recordingUI(); }));
    const auto recordingSince = std::chrono::steady_clock::now();
    // Three seconds of stream (the publisher paces in real time).
    waitFor([&] { return std::chrono::steady_clock::now() - recordingSince > 3s; });
    screen->model().revealControls();
    screenshot(*screen, "recording");
    {
        // In a portrait window the keys make a row under the chat; with the voice line open it
        // takes two lines, and the running timecode shows whole.
        screen->resize(450, 780);
        ASSERT_TRUE(waitFor([&] { return !area.landscape(); }));
        screen->model().revealControls();
        ASSERT_TRUE(waitFor([&] { return area.cluster()->isVisible(); }));
        ViewerControlCluster& row = *area.cluster();
        EXPECT_TRUE(row.stacked());
        EXPECT_EQ(row.recordKey()->shownLines().join("|").toStdString(), row.recordKey()->text().toUpper().toStdString());
        screenshot(*screen, "recording-portrait");
        screen->resize(960, 540);
        ASSERT_TRUE(waitFor([&] { return area.landscape(); }));
        screen->model().revealControls();
    }
    click(keys.recordKey());
    streamRecorder->drain();
    ASSERT_TRUE(waitFor([&] { return !recorded.empty(); })) << "no part was completed";
    ASSERT_EQ(recorded[0].size(), 1u);
    const fs::path part = recorded[0][0];
    EXPECT_NE(part.filename().string().find(shareCode), std::string::npos) << "the code labels the part";
    const auto probe = test::probeMovie(part);
    const auto video = test::streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "h264");
    EXPECT_EQ(video[0].value("width", 0), 640);
    EXPECT_EQ(test::streamsOf(probe, "audio").size(), 1u);

    // Asking to join the camera's conversation: the request reaches the camera, which accepts.
    ASSERT_TRUE(waitFor([&] { return screen->model().canOfferJoin(); })) << "the camera's lobby was not seen";
    screen->model().revealControls();
    QtTestLoop::runUntil([] { return false; }, 50ms);
    click(area.joinKey());
    ASSERT_TRUE(screen->joinPrompt()->isVisible());
    screenshot(*screen, "join-prompt");
    click(screen->joinPrompt()->button("Join with audio"));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : camera.messages("camera:conversation"))
            if (m.value("action", "") == "request") return true;
        return false;
    })) << "no join request reached the camera";
    json request;
    for (const auto& m : camera.messages("camera:conversation"))
        if (m.value("action", "") == "request") request = m;
    EXPECT_EQ(request["name"], "Ana");
    EXPECT_EQ(request["camera"], false);
    EXPECT_EQ(request["code"], shareCode);
    screen->model().revealControls();
    screenshot(*screen, "join-waiting");
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    camera.publish(cameraChannel, "camera:conversation",
                   {{"v", 1},
                    {"action", "accepted"},
                    {"id", request["id"]},
                    {"from", "kivo-camera-acme-1800000000"},
                    {"to", request["from"]},
                    {"name", "Ana"},
                    {"camera", false},
                    {"code", shareCode},
                    {"ts", now}});
    ASSERT_TRUE(waitFor([&] { return screen->model().state().promotingToCall; })) << "the acceptance did not arrive";
    EXPECT_TRUE(screen->model().conversation().callActive());

    // The share's status is checked at the web API while the screen is open.
    EXPECT_GE(webAPI->count("resolve"), 2u) << "one resolve for the code, then the status checks";

    // The camera ends the share: the overlay says so, and the screen closes 5 s later.
    camera.publish(cameraChannel, "camera:state", {{"sharingState", "ended"}});
    ASSERT_TRUE(waitFor([&] { return screen->model().state().streamEnded; }));
    ASSERT_TRUE(screen->overlay()->isVisible());
    EXPECT_EQ(screen->overlay()->title()->text().toStdString(), "Live camera ended");
    screenshot(*screen, "ended");
    ASSERT_TRUE(waitFor([&] { return closes == 1; })) << "the screen closes after the end";
    EXPECT_EQ(screen->model().state().player, nullptr);
    EXPECT_EQ(screen->model().chat().room(), "") << "the chat left with the end";
    EXPECT_FALSE(voice.line->state().joined) << "the voice line ended with the chat";
    EXPECT_FALSE(voice.rooms[0]->isConnected());
}

// What the camera writes reaches the viewer screen over the real messaging road as the
// characters it holds: its name and chat lines in the viewer's toasts. Nothing on the screen
// reads it as markup, and the main queue keeps running (an image of a device file read as
// rich text would stall it).
TEST_F(WatchScreenUser, HostileCameraTextIsShownAsText)
{
    ASSERT_NO_FATAL_FAILURE(openScreen());
    ASSERT_TRUE(waitFor([&] { return screen->model().chat().cameraMember().has_value(); }));
    const auto names = test::hostileNames();
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k].what);
        const std::string id = "cam-" + std::to_string(k);
        camera->publish(cameraChannel, "camera:viewerMessage",
                        {{"id", id}, {"name", names[k].text}, {"initial", names[k].text}, {"message", names[k].text},
                         {"ts", k + 1}});
        ASSERT_TRUE(waitFor([&] {
            const auto& toasts = screen->model().state().viewerToasts;
            return !toasts.empty() && toasts.back().id == id;
        })) << "no toast";
        screen->model().revealControls();
        QApplication::processEvents();
        test::expectNothingInterpreted(*screen);
        EXPECT_TRUE(test::mainQueueBeats());
        if (k == 0) screenshot(*screen, "hostile-chat");
    }
}

// Characters that reorder, hide or break the text around them: controls, format characters
// (the bidirectional embeddings, overrides, isolates and marks among them), line and paragraph
// separators.
bool holdsControls(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const auto category = c.category();
        return category == QChar::Other_Control || category == QChar::Other_Format ||
               category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
    });
}

// Every text a row of the finder shows (elided labels by their whole text).
std::vector<QString> rowTexts(const QPushButton& row)
{
    std::vector<QString> texts;
    for (const QLabel* label : row.findChildren<QLabel*>()) {
        const auto* elided = dynamic_cast<const ViewerElidedLabel*>(label);
        texts.push_back(elided ? elided->fullText() : label->text());
    }
    return texts;
}

// Feed names come from outside too: the media server's list of paths (and their tracks), and
// the names other machines announce on the local network. The finder lists both with every
// hostile name: the media server's list from its stand-in on loopback, read by the app's own
// fetch after the user types a query and clicks FIND, and the announcements as the network
// watcher hands them over (from its own thread). Every row shows its name as text, cleaned as
// every outside name is (no bidirectional override or line break survives, in either list),
// and nothing on the screen reads markup; so does the back key of a feed the user plays.
TEST_F(WatchScreenUser, HostileFeedNamesAreShownAsText)
{
    const auto names = test::hostileNames();
    json items = json::array();
    for (const auto& name : names)
        items.push_back({{"name", "acme/" + name.text}, {"ready", true}, {"tracks", {name.text, "Opus"}}});
    const std::string list = json{{"pageCount", 1}, {"itemCount", items.size()}, {"items", items}}.dump();
    test::SRTRelayControlAPI mediaAPI(0, [list] { return list; }, tls());
    ASSERT_NE(mediaAPI.port(), 0);
    const std::string listURL = std::string(mediaAPI.usesTLS() ? "https" : "http") + "://127.0.0.1:" +
                                std::to_string(mediaAPI.port()) + "/v3/paths/list";

    AvahiServiceWatcher::ResultsHandler announce;
    WatchScreenModel::Environment env = environment();
    env.fetchFeeds = [&](std::function<void(FeedDiscovery::FeedsResult)> done) {
        FeedDiscovery::fetchFeeds(*web, listURL, std::move(done));
    };
    env.lanDiscovery = std::make_unique<VelmoraLANFeedDiscovery>(
        [&](AvahiServiceWatcher::ResultsHandler results, AvahiServiceWatcher::FailureHandler) -> Result<std::shared_ptr<void>> {
            announce = std::move(results);
            return std::shared_ptr<void>(std::make_shared<int>(0));
        });
    WatchScreenModel::Parameters parameters;
    parameters.onClose = [this] { ++closes; };
    screen = std::make_unique<WatchScreen>(parameters, std::move(env));
    screen->resize(960, 540);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    FeedFinderPage* finder = screen->finder();
    ASSERT_NE(finder, nullptr);

    // Other machines announce feeds under the hostile names.
    ASSERT_TRUE(waitFor([&] { return bool(announce); })) << "the finder does not watch the network";
    std::vector<AnnouncedService> services;
    std::size_t wellFormed = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string n = std::to_string(k);
        AnnouncedService service{"feed-" + n, 1,
                                 {{"session", "s" + n}, {"device", names[k].text}, {"name", names[k].text},
                                  {"stream", "live/" + n}, {"host", "127.0.0.1"}, {"port", "9000"}, {"w", "1280"},
                                  {"h", "720"}, {"fps", "30"}, {"codec", "h264"}, {"audio", "1"}, {"plat", "macos"},
                                  {"app", "camera"}}};
        if (LANFeed::parse(service.name, service.txt)) ++wellFormed;
        services.push_back(std::move(service));
    }
    ASSERT_GT(wellFormed, names.size() / 2) << "most hostile names make well-formed announcements";
    std::thread([&] { announce(services); }).join(); // the watcher's own thread hands them over
    ASSERT_TRUE(waitFor([&] { return finder->lanRows().size() == wellFormed; })) << "the announced feeds were not listed";

    // The user looks for the camera's feeds on the media server.
    click(finder->field());
    QTest::keyClicks(finder->field(), "acme");
    click(finder->findKey());
    ASSERT_TRUE(waitFor([&] { return finder->matchRows().size() == names.size(); })) << "the media server's feeds were not listed";
    ASSERT_EQ(screen->model().state().matches.size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k].what);
        bool listed = false;
        for (const auto& feed : screen->model().state().matches) listed = listed || feed.name == "acme/" + names[k].text;
        EXPECT_TRUE(listed) << "listed under the server's own path, which plays it";
        bool shown = false;
        for (const QPushButton* row : finder->matchRows())
            for (const QString& text : rowTexts(*row))
                shown = shown || text == QString::fromStdString(FeedDiscovery::shownName("acme/" + names[k].text));
        EXPECT_TRUE(shown) << "shown as the viewer shows every outside name";
    }
    for (const auto* rows : {&finder->lanRows(), &finder->matchRows()})
        for (const QPushButton* row : *rows)
            for (const QString& text : rowTexts(*row))
                EXPECT_FALSE(holdsControls(text)) << text.left(80).toStdString();
    QApplication::processEvents();
    test::expectNothingInterpreted(*screen);
    EXPECT_TRUE(test::mainQueueBeats());
    screenshot(*screen, "hostile-feeds");

    // The user plays the feed whose name overrides the text direction.
    const auto bidi = std::find_if(names.begin(), names.end(), [](const auto& n) { return n.text.find("\u202E") != std::string::npos; });
    ASSERT_NE(bidi, names.end());
    const QString bidiShown = QString::fromStdString(FeedDiscovery::shownName("acme/" + bidi->text));
    const auto row = std::find_if(finder->matchRows().begin(), finder->matchRows().end(), [&](const QPushButton* r) {
        const auto texts = rowTexts(*r);
        return std::find(texts.begin(), texts.end(), bidiShown) != texts.end();
    });
    ASSERT_NE(row, finder->matchRows().end());
    click(*row);
    ASSERT_TRUE(waitFor([&] { return screen->model().state().activePath == "acme/" + bidi->text; }));
    QApplication::processEvents();
    MidnightKeyButton* back = screen->playerArea()->backKey();
    EXPECT_EQ(back->accessibleName(), bidiShown);
    EXPECT_FALSE(holdsControls(back->text())) << back->text().toStdString();
}

} // namespace
} // namespace velmora
