// The camera screen as a user meets it, on loopback: a private PipeWire with a synthetic
// camera and microphone, the messaging stand-in with the official JavaScript client as
// operator and viewer, the SRT relay stand-in and the web-API stand-in, and the real screen
// (under Xvfb when it is installed). The user starts the stream from the control bar, changes
// the quality in the settings panel while live, reads a viewer's chat line, allows the
// operator who asks for control; the operator's stop ends the share and the web API records
// the close. ffprobe reads what the relay served. Each state leaves a screenshot in
// <build>/tests/ui/camera/screenshots/.
#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/calls/views/OpenVoiceSourceStatus.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/control/CaptureCoordinatorContext.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/platform/ably/ClientOptions.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/CameraSettingsPanel.h"
#include "Velmora/ui/camera/CameraToastView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightSegments.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/calls/CameraAudioStandIns.h"
#include "tests/support/control/CameraRoadStandIns.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/Screenshots.h"
#include "tests/support/srt/RelayPathReader.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/support/webapi/WebAPIStandIn.h"
#include "tests/ui/camera/CameraScreenTestApplication.h"
#include "tests/ui/midnight/HostileText.h"

#include <QApplication>
#include <QLabel>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace velmora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::AblyStandIn;
using testing::JsPuppet;
using testing::QtTestLoop;
using Role = ControlBarKey::Role;

constexpr const char* room = "acme/cam-a";
constexpr const char* cameraChannel = "kivo:camera:acme/cam-a";

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) { return QtTestLoop::runUntil(done, limit); }

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The widgets need a QApplication (under Xvfb when it is installed, else offscreen), made once
// for the process before the test loop would make a plain core application.
void ensureApplication()
{
    if (QCoreApplication::instance()) return;
    test::ensureCameraScreenApplication();
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
}

void screenshot(QWidget& widget, const std::string& name)
{
    EXPECT_TRUE(test::waitForStillness(widget)) << name;
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/camera/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(widget.grab().save(dir + "/user-" + QString::fromStdString(name) + ".png")) << name;
}

void click(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

class CameraScreenUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        QtTestLoop::install();
        if (const std::string why = road.start(); !why.empty()) {
            ASSERT_TRUE(road.failure.empty()) << road.failure;
            GTEST_SKIP() << why;
        }
        certificate = test::TestCertificate::make();
        if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate";
        webAPI = std::make_unique<test::WebAPIStandIn>(test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()});
        ASSERT_NE(webAPI->port(), 0);
        web = std::make_unique<QtWebSession>(certificate->certificateFile());
        defaults = std::make_unique<UserDefaults>(folder / "defaults.json");
        defaults->set(CameraAblyController::streamCodecKey, "h264");
    }
    void TearDown() override
    {
        screen.reset();
        controller.reset();
        op.reset();
        viewer.reset();
        if (manager) manager->stopSession();
        context.reset();
        manager.reset();
        session.reset();
        QtTestLoop::runUntil([] { return false; }, 50ms);
        if (webAPI) webAPI->stop();
        road.stop();
    }
    /// The camera screen of a paired open share over the local stand-ins, shown, with its
    /// controller attached and the capture ready; an operator and a viewer joined.
    void openScreen()
    {
        // The paired share: an open share with this computer as source.
        store = std::make_unique<DeviceRecordStore>(keyring);
        const auto makeClient = [this] { return CameraShareClient(*web, webAPI->baseURL(), *defaults); };
        session = std::make_unique<DeviceSession>(DeviceSession::Dependencies{store.get(), defaults.get(), makeClient, webAPI->host()});
        record.deviceToken = "device-token-1";
        record.tenant = "acme";
        record.capabilities.srt = true;
        record.endpoints.srtUrl = "srt://127.0.0.1:8890?streamid=publish:acme/cam-a/live";
        record.endpoints.streamId = "acme/cam-a/live";
        record.label = "Desk camera";
        record.code = "123456";
        record.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456",
                                             "https://" + webAPI->host() + "/iphone/123456"};
        session->adoptShareRecord(record);

        manager = std::make_unique<CameraManager>(road.provider, *defaults);
        std::optional<Result<void>> running;
        manager->ensureSessionRunning(std::nullopt, std::nullopt, [&](Result<void> r) { running = r; });
        ASSERT_TRUE(waitFor([&] { return running.has_value(); })) << "the camera session did not start";
        ASSERT_TRUE(*running) << running->error().message;
        context = std::make_shared<CaptureCoordinatorContext>(CameraCaptureCoordinator::make());

        CameraAblyController::Dependencies d;
        d.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
        d.capture = context;
        d.defaults = defaults.get();
        d.devicePin = "314159";
        d.adjustClientOptions = [this](ably::ClientOptions& o) {
            o.key = AblyStandIn::testKey;
            o.endpoint = road.server.endpoint();
        };
        d.adjustStreamConfig = [this](SRTConfig& config) {
            config.host = "127.0.0.1";
            config.port = road.relay->srtPort();
        };
        // Talkback turns and open-voice lines play into stand-in outputs; the lines' room is a
        // scripted one.
        d.adjustTalkback = [this](TalkbackController::Environment& environment) { audio.adjustTalkback(environment); };
        d.adjustVoice = [this](OpenVoiceController::Environment& environment) { audio.adjustVoice(environment); };
        // The app's two-way call: its lobby takes viewers' requests to join.
        d.twoWayCall = call;
        controller = std::make_unique<CameraAblyController>(d);
        // As the app does for a paired open share.
        controller->setVoiceShare(record.code, record.deviceToken);
        CameraAblyController* camera = controller.get();
        context->coordinator->onStateChange = [camera, context = context.get()](CameraCaptureCoordinator::State) {
            camera->applyCaptureState(context->currentState());
        };
        controller->updateSharedSession(record.endpoints.streamId, true);

        op = std::make_unique<JsPuppet>(road.moduleFolder, road.server.port(), "desk-op", AblyStandIn::testKey,
                                        std::vector<std::string>{cameraChannel});
        viewer = std::make_unique<JsPuppet>(road.moduleFolder, road.server.port(), "viewer-1", AblyStandIn::testKey,
                                            std::vector<std::string>{cameraChannel});
        ASSERT_TRUE(waitFor([&] { return op->ready() && viewer->ready(); }, 60s)) << "the JavaScript clients did not join";

        CameraScreen::Models models;
        models.controller = controller.get();
        models.session = session.get();
        models.cameraManager = manager.get();
        models.coordinator = context->coordinator;
        models.makeShareClient = makeClient;
        models.defaults = defaults.get();
        models.onSharedSessionEnded = [this] { ended = true; };
        models.talkback = controller->talkbackController();
        models.voice = controller->voice();
        models.twoWayCall = call;
        screen = std::make_unique<CameraScreen>(models);
        screen->resize(1000, 680);
        screen->show();
        controller->connect(room);
        ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel() && controller->isCaptureReady(); }));
    }

    /// The user starts the stream with the control bar's key, once it offers "Start".
    void startFromControlBar()
    {
        CameraScreenView& view = screen->view();
        ASSERT_TRUE(waitFor([&] {
            screen->refresh();
            auto* start = view.controlBar()->key(Role::start);
            return start && start->isEnabled() && start->text() == "Start";
        }));
        click(view.controlBar()->key(Role::start));
        ASSERT_TRUE(waitFor([&] { return controller->isStreaming(); })) << controller->streamStartError().value_or("");
    }

    json leaseFields(json data)
    {
        data["sessionID"] = controller->lease().sessionID();
        data["requestID"] = "req-1";
        data["ts"] = nowMillis();
        return data;
    }

    test::CameraRoadStandIns road;
    std::optional<test::TestCertificate> certificate;
    std::unique_ptr<test::WebAPIStandIn> webAPI;
    std::unique_ptr<QtWebSession> web;
    test::TemporaryDirectory folder;
    std::unique_ptr<UserDefaults> defaults;
    test::FakeKeyring keyring;
    std::unique_ptr<DeviceRecordStore> store;
    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<CameraManager> manager;
    std::shared_ptr<CaptureCoordinatorContext> context;
    std::unique_ptr<CameraAblyController> controller;
    std::unique_ptr<CameraScreen> screen;
    RedeemedDeviceRecord record;
    std::unique_ptr<JsPuppet> op, viewer;
    bool ended = false;
    test::CameraAudioStandIns audio;
    std::shared_ptr<TwoWayCamera> call = TwoWayCamera::create();
};

TEST_F(CameraScreenUser, StreamsAllowsTheOperatorShowsChatChangesQualityAndEndsTheShare)
{
    ASSERT_NO_FATAL_FAILURE(openScreen());
    JsPuppet& op = *this->op;
    JsPuppet& viewer = *this->viewer;
    CameraScreenView& view = screen->view();

    // The camera's picture.
    auto* preview = static_cast<CameraPreviewLayer::PreviewWidget*>(view.picture());
    ASSERT_TRUE(waitFor([&] { return preview->paintedFrames() > 3; })) << "the picture never came";
    screen->refresh();
    screenshot(*screen, "1-picture");

    // Start from the control bar.
    ASSERT_NO_FATAL_FAILURE(startFromControlBar());
    const std::string path = controller->streamPath();
    ASSERT_FALSE(path.empty());
    test::RelayPathReader reader(road.relay->srtPort(), path);
    ASSERT_TRUE(waitFor([&] { return reader.byteCount() > 200000; }, 120s)) << "the relay served too little";
    screen->refresh();
    screenshot(*screen, "2-live");

    // The settings panel changes the quality and the stream follows.
    QTest::mouseClick(view.picture(), Qt::LeftButton);
    click(view.settingsKey());
    ASSERT_NE(view.settingsPanel(), nullptr);
    click(view.settingsPanel()->quality()->keys()[1]); // MOBILE
    ASSERT_FALSE(controller->streamStartError()) << *controller->streamStartError();
    EXPECT_EQ(controller->streamingQuality(), StreamingQualityPreset::mobile);
    ASSERT_NE(controller->liveConfig(), nullptr);
    EXPECT_EQ(controller->liveConfig()->width, 1280);
    const std::size_t before = reader.byteCount();
    ASSERT_TRUE(waitFor([&] { return reader.byteCount() > before + 100000; }, 120s)) << "the stream stalled";
    screen->refresh();
    screenshot(*screen, "3-settings-mobile");
    click(view.settingsPanel()->closeKey());

    // A viewer's chat line becomes an operator toast.
    viewer.step({{"op", "enter"}, {"channel", cameraChannel}, {"data", {{"role", "viewer"}, {"name", "Stage"}}}});
    viewer.publish(cameraChannel, "camera:viewerMessage", {{"id", "m-1"}, {"name", "Stage"}, {"message", "Looks great"}});
    ASSERT_TRUE(waitFor([&] {
        screen->refresh();
        return view.operatorToast()->isVisible() && view.operatorToast()->text() == "Stage: Looks great";
    })) << "the chat line never showed";
    screenshot(*screen, "4-chat");

    // The operator asks for control: the question appears and a click allows it.
    op.publish(cameraChannel, "controller:controlRequest", leaseFields({{"name", "Desk"}}));
    ASSERT_TRUE(waitFor([&] {
        screen->refresh();
        return view.controlAlert() != nullptr;
    })) << "no remote-control question";
    EXPECT_EQ(view.controlAlert()->message()->text(), "Desk wants to control this camera");
    screenshot(*screen, "5-control-request");
    click(view.controlAlert()->acceptKey());
    ASSERT_TRUE(waitFor([&] { return !op.messages("controller:authResult").empty(); }));
    EXPECT_EQ(op.messages("controller:authResult").back()["approved"], true);

    // The operator stops the stream, which ends the share: the web API records the close.
    op.publish(cameraChannel, "controller:heartbeat", leaseFields(json::object()));
    op.publish(cameraChannel, "producer:command", leaseFields({{"type", "camera:stopStream"}}));
    ASSERT_TRUE(waitFor([&] { return !controller->isStreaming(); }));
    ASSERT_TRUE(waitFor([&] {
        screen->refresh();
        return webAPI->count("end") >= 1;
    }, 60s)) << "the share end never reached the web API";
    ASSERT_TRUE(waitFor([&] {
        screen->refresh();
        return ended;
    }, 30s)) << "the screen did not finish the share";
    screenshot(*screen, "6-share-ended");

    QtTestLoop::runUntil([] { return false; }, 1s); // the relay passes on what was in flight
    const auto file = folder / "live.ts";
    reader.stop();
    reader.save(file);
    const auto streams = test::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                                          test::shellQuote(file.string()));
    EXPECT_NE(streams.output.find("h264,video"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("opus,audio"), std::string::npos) << streams.output;
}

// What peers write reaches the screen over the real messaging road as the characters it holds:
// a viewer's name and chat line in the operator toast, an operator's name in the
// remote-control question. Nothing on the screen reads it as markup, and the main queue keeps
// running (an image of a device file read as rich text would stall it).
TEST_F(CameraScreenUser, HostilePeerTextIsShownAsText)
{
    ASSERT_NO_FATAL_FAILURE(openScreen());
    CameraScreenView& view = screen->view();

    const auto names = test::hostileNames();
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k].what);
        const std::string mark = "#" + std::to_string(k) + "# ";
        viewer->step({{"op", "enter"}, {"channel", cameraChannel}, {"data", {{"role", "viewer"}, {"name", names[k].text}}}});
        viewer->publish(cameraChannel, "camera:viewerMessage",
                        {{"id", "m-" + std::to_string(k)}, {"name", names[k].text}, {"message", mark + names[k].text}});
        ASSERT_TRUE(waitFor([&] {
            screen->refresh();
            return view.operatorToast()->isVisible() && view.operatorToast()->text().contains(QString::fromStdString(mark));
        })) << "the chat line never showed";
        EXPECT_TRUE(view.operatorToast()->text().startsWith(test::cleanedName(names[k].text) + ": "))
            << view.operatorToast()->text().left(120).toStdString();
        test::expectNothingInterpreted(*screen);
        EXPECT_TRUE(test::mainQueueBeats());
        if (k == 0) screenshot(*screen, "hostile-chat");
    }

    const std::string operatorName = names.front().text; // markup that would hide what follows it
    op->publish(cameraChannel, "controller:controlRequest", leaseFields({{"name", operatorName}}));
    ASSERT_TRUE(waitFor([&] {
        screen->refresh();
        return view.controlAlert() != nullptr;
    })) << "no remote-control question";
    EXPECT_EQ(view.controlAlert()->message()->text(), test::cleanedName(operatorName) + " wants to control this camera");
    test::expectNothingInterpreted(*screen);
    EXPECT_TRUE(test::mainQueueBeats());
    screenshot(*screen, "hostile-control-request");
}

// A viewer's name also reaches the camera screen through its back channels, over the real
// messaging road: as the talkback status key's line ("<name> · Talkback", the key whose hint
// once made it read rich text), as an open-voice line's chip and its hint, and in the question
// of a request to join the conversation. Each shows the characters of the name, cleaned once,
// and nothing on the screen reads it as markup.
TEST_F(CameraScreenUser, HostileViewerNamesInTheBackChannelsAreShownAsText)
{
    ASSERT_NO_FATAL_FAILURE(openScreen());
    CameraScreenView& view = screen->view();
    const auto wallSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const auto answer = [&](const std::string& name, const std::string& action, const std::string& request) {
        for (const auto& m : viewer->messages(name))
            if (m.value("action", "") == action && m.value("request", "") == request) return m;
        return json();
    };
    const auto shownLines = [&] {
        QStringList lines;
        for (const QLabel* line : view.audioStatusLines())
            if (line->isVisible()) lines << line->text();
        return lines;
    };

    // The camera goes live: its conversation takes requests to join only then.
    ASSERT_NO_FATAL_FAILURE(startFromControlBar());

    const auto names = test::hostileNames();
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k].what);
        const QString cleaned = test::cleanedName(names[k].text, 40);

        // A talkback turn asked for under the name: granted, its status line on the key.
        const std::string turnRequest = "3f2b8c1e-5d4a-4e6b-9c7d-2a1b0c9d8e0" + std::to_string(k);
        viewer->publish(cameraChannel, "camera:talkback",
                        {{"action", "request"}, {"request", turnRequest}, {"role", "viewer"}, {"name", names[k].text},
                         {"ts", wallSeconds()}});
        ASSERT_TRUE(waitFor([&] { return !answer("camera:talkback", "grant", turnRequest).is_null(); }))
            << "no talkback grant";
        const std::string expected = (cleaned + QString::fromUtf8(" \u00b7 Talkback")).toStdString();
        ASSERT_TRUE(waitFor([&] {
            screen->refresh();
            for (const QString& line : shownLines())
                if (line.toStdString().rfind(expected, 0) == 0) return true;
            return false;
        })) << "the talkback line never showed; shown: " << shownLines().join(" | ").left(200).toStdString();
        test::expectNothingInterpreted(*screen);
        EXPECT_TRUE(test::mainQueueBeats());
        if (k == 0) screenshot(*screen, "hostile-talkback");
        const std::string turn = answer("camera:talkback", "grant", turnRequest).value("turn", "");
        viewer->publish(cameraChannel, "camera:talkback",
                        {{"action", "release"}, {"request", turnRequest}, {"turn", turn}, {"ts", wallSeconds()}});
        ASSERT_TRUE(waitFor([&] { return !controller->talkbackController()->status(); })) << "the turn did not end";

        // An open-voice line asked for under the name: granted, its chip under the top row.
        const std::string lineRequest = "5D0C6A3E-8B7F-4C1D-9E2A-1B3C5D7E9F0" + std::to_string(k);
        viewer->publish(cameraChannel, "camera:voice",
                        {{"action", "join"}, {"request", lineRequest}, {"name", names[k].text}, {"ts", wallSeconds()}});
        ASSERT_TRUE(waitFor([&] { return !answer("camera:voice", "grant", lineRequest).is_null(); }))
            << "no open-voice grant";
        ASSERT_TRUE(waitFor([&] {
            screen->refresh();
            const auto* status = view.openVoiceStatus();
            return status && status->isVisible() && status->model().chips.size() == 1;
        })) << "no open-voice chip";
        EXPECT_EQ(view.openVoiceStatus()->model().chips[0].text, cleanPeerName(names[k].text, OpenVoiceController::nameLimit));
        test::expectNothingInterpreted(*screen);
        EXPECT_TRUE(test::mainQueueBeats());
        if (k == 0) screenshot(*screen, "hostile-open-voice");
        viewer->publish(cameraChannel, "camera:voice", {{"action", "leave"}, {"request", lineRequest}, {"ts", wallSeconds()}});
        ASSERT_TRUE(waitFor([&] { return controller->voice()->lineCount() == 0; })) << "the line did not end";

        // A request to join the camera's conversation under the name: the question names it.
        viewer->publish(cameraChannel, "camera:conversation",
                        {{"v", 1}, {"action", "request"}, {"id", "join-" + std::to_string(k)}, {"name", names[k].text},
                         {"camera", false}, {"code", "123456"}, {"ts", wallSeconds()}});
        ASSERT_TRUE(waitFor([&] {
            screen->refresh();
            return view.joinAlert() != nullptr && view.joinAlert()->isVisible();
        })) << "no question to join";
        EXPECT_EQ(view.joinAlert()->message()->text(),
                  test::cleanedName(names[k].text, 60) + " wants to join with audio.");
        test::expectNothingInterpreted(*screen);
        EXPECT_TRUE(test::mainQueueBeats());
        if (k == 0) screenshot(*screen, "hostile-join-request");
        click(view.joinAlert()->cancelKey());
        ASSERT_TRUE(waitFor([&] {
            screen->refresh();
            return !call->pendingJoin && view.joinAlert() == nullptr;
        })) << "the question did not go";
    }
}

} // namespace
} // namespace velmora
