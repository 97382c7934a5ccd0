// The camera's own recordings, its hold on sleep and talkback's off switch, through the whole
// app as scripts/run starts it (AppScenario): the user shares the camera from the entry screen,
// then
// - presses the camera screen's record key twice: the save panel (Qt's file dialog) asks where
//   the clip goes, the user types a path, and ffprobe finds a playable HEVC + AAC movie there;
// - an operator (the official JavaScript messaging client) asks for control, the user allows
//   it, the operator starts a recording ("camera:state" and its studio copy say it records, and
//   a status request a few seconds in shows the running clock) and stops it: the clip is
//   offered in the save panel and saved;
// - Start holds a sleep inhibitor (the logind stand-in on a private system bus sees it) and
//   Stop releases it;
// - a viewer takes a talkback turn, the user presses talkback's status on the camera screen,
//   and the viewer's next turn is refused.
// Screenshots of each step go to <build>/tests/app/screenshots/.
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/app/AppScenario.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <QApplication>
#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace velmora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Role = ControlBarKey::Role;
using testing::JsPuppet;
using testing::QtTestLoop;
using test::centreOf;
using test::readTextFile;

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double nowSeconds() { return double(nowMillis()) / 1000.0; }

// Talkback's status as the app shows it while a viewer named Stage speaks over loudspeakers.
struct TalkbackStatus final : CameraAudioStatus {
    std::optional<std::string> statusLine() const override { return "Stage · Talkback · Camera mic held"; }
    std::optional<std::string> actionHint() const override { return "Disable talkback"; }
};

class CameraRecordingScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        // A display of 1024 x 800, where the save panel's file list and name field were found.
        startDisplay({"Xvfb", "xdotool", "pipewire", "ffmpeg", "ffprobe", "openssl"}, "", 800);
        if (IsSkipped() || HasFatalFailure()) return;
        layOut();
    }
    void TearDown() override
    {
        operatorClient.reset();
        viewerClient.reset();
        // The app takes the stack with it; its log stays beside the screenshots, under the
        // test's name.
        if (app) app->stop(SIGTERM, std::chrono::seconds(30));
        app.reset();
        keep("app.log", std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-app.log");
        if (logind) logind->stop(SIGTERM);
    }

    // The positions of the keys the user presses, from the same widgets at the window's size.
    void layOut()
    {
        const test::EntryKeys entryKeys =
            test::layOutEntryKeys(windowWidth, windowHeight, home / "layout-defaults.json", false);
        continueKey = entryKeys.continueKey;
        shareCameraKey = entryKeys.shareCameraKey;
        introContinueKey = entryKeys.introContinueKey;

        // The camera screen of an open share, ready, with the app's record key.
        TalkbackStatus talkback;
        UserDefaults defaults(home / "layout-defaults.json");
        test::CameraScreenLayout camera(windowWidth, windowHeight, defaults, nullptr, &talkback);
        CameraScreenInputs in;
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        camera.show(in);
        startKey = camera.key(Role::start);
        recordKey = camera.key(Role::record);
        in.isStudioRecording = true;
        camera.show(in);
        stopRecordingKey = camera.key(Role::record);
        in.isStudioRecording = false;
        in.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "desk-op", "", "Desk"};
        camera.show(in);
        ASSERT_TRUE(camera.view().controlAlert());
        allowKey = centreOf(camera.view(), camera.view().controlAlert()->acceptKey());
        in.pendingControllerAuthRequest.reset();
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        camera.show(in);
        stopKey = camera.key(Role::stop);
        camera.view().refreshVoices();
        ASSERT_EQ(camera.view().audioStatusLines().size(), 1u);
        QLabel* line = camera.view().audioStatusLines()[0];
        // Near its left end (the symbol), which does not move with the speaker's name.
        talkbackKey = line->mapTo(&camera.view(), QPoint(20, line->height() / 2));
    }

    // The app with the sleep inhibitor's stand-in on a private system bus, its temporary folder
    // in the test's home; up to the camera screen of a new share.
    void shareTheCamera()
    {
        bus = std::make_unique<test::PrivateSystemBus>();
        ASSERT_TRUE(bus->ready());
        test::ChildProcess::Options options;
        options.stdoutPath = (home / "logind.log").string();
        options.quiet = false;
        options.stdinPipe = true; // it serves until its input ends
        logind = std::make_unique<test::ChildProcess>(std::vector<std::string>{VELMORA_LOGIND}, options);
        ASSERT_TRUE(waitForLog("logind.log", "ready", 30s));
        std::filesystem::create_directories(home / "tmp");
        std::filesystem::create_directories(home / "kept");
        ASSERT_NO_FATAL_FAILURE(reachACameraShare(
            app, "app.log", {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(), "TMPDIR=" + (home / "tmp").string()}));
        // The share's room names the channels: "<studio>/<camera>".
        const std::string log = readTextFile(home / "app.log");
        const auto at = log.find("[Ably] joined room: ") + std::string("[Ably] joined room: ").size();
        room = log.substr(at, log.find('\n', at) - at);
        ASSERT_NE(room.find('/'), std::string::npos) << room;
        cameraChannel = "kivo:camera:" + room;
        studioChannel = "kivo:studio:" + room.substr(0, room.find('/'));
        ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] installOutputs", 60s));
        pass(1s); // the screen reads the controller ten times a second
    }

    // ffprobe's view of a saved clip: codec names and the duration in seconds.
    struct Probe {
        std::string streams;
        double seconds = 0;
    };
    static Probe probe(const std::filesystem::path& file)
    {
        Probe p;
        p.streams = test::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                                     test::shellQuote(file.string()))
                        .output;
        const auto duration = test::runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                               test::shellQuote(file.string()));
        p.seconds = std::atof(duration.output.c_str());
        return p;
    }
    static void expectPlayable(const std::filesystem::path& file, double atLeast)
    {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const Probe p = probe(file);
        EXPECT_NE(p.streams.find("hevc,video"), std::string::npos) << p.streams;
        EXPECT_NE(p.streams.find("aac,audio"), std::string::npos) << p.streams;
        EXPECT_GE(p.seconds, atLeast) << file;
        // Every picture decodes.
        const auto decoded = test::runCommand("ffmpeg -v error -i " + test::shellQuote(file.string()) + " -f null -", 120, true);
        EXPECT_EQ(decoded.exitCode, 0) << decoded.output;
        EXPECT_EQ(decoded.output, "") << "decoding errors";
    }

    // The official JavaScript client on the stack's messaging server.
    std::unique_ptr<JsPuppet> client(const std::string& clientId, const std::vector<std::string>& channels)
    {
        std::string problem;
        const std::string modules = JsPuppet::install(problem);
        if (modules.empty()) {
            ADD_FAILURE() << "the JavaScript client is not available: " << problem;
            return nullptr;
        }
        const std::string endpoint = stackSetting("VELMORA_ABLY_ENDPOINT");
        const int port = std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
        auto puppet = std::make_unique<JsPuppet>(modules, port, clientId, stackSetting("VELMORA_ABLY_KEY"), channels);
        EXPECT_TRUE(QtTestLoop::runUntil([&] { return puppet->ready(); }, 60s)) << clientId << " did not join";
        return puppet;
    }
    json leaseFields(json data) const
    {
        data["sessionID"] = sessionID;
        data["requestID"] = "req-1";
        data["ts"] = nowMillis();
        return data;
    }
    void command(const std::string& type)
    {
        operatorClient->publish(cameraChannel, "controller:heartbeat", leaseFields(json::object()));
        operatorClient->publish(cameraChannel, "producer:command", leaseFields({{"type", type}}));
    }
    static bool anyState(const JsPuppet& peer, const std::string& name, const std::function<bool(const json&)>& match)
    {
        for (const json& state : peer.messages(name))
            if (match(state)) return true;
        return false;
    }

    QPoint startKey, stopKey, recordKey, stopRecordingKey, allowKey, talkbackKey; // the entry keys are the fixture's
    std::unique_ptr<test::PrivateSystemBus> bus;
    std::unique_ptr<test::ChildProcess> logind;
    std::unique_ptr<JsPuppet> operatorClient;
    std::unique_ptr<JsPuppet> viewerClient;
    std::unique_ptr<test::ChildProcess> app;
    std::string sessionID;
    std::string room, cameraChannel, studioChannel;
};

TEST_F(CameraRecordingScenario, TheRecordKeyAndAnOperatorRecordClipsTheSavePanelKeeps)
{
    ASSERT_NO_FATAL_FAILURE(shareTheCamera());
    screenshot("recording-1-camera");

    // The record key: a clip, offered when it ends, kept where the user types.
    click(recordKey);
    ASSERT_TRUE(waitForLog("app.log", "[LocalVideoRecorder] writer installed", 60s)) << "the camera did not record";
    pass(3s); // the clip's content
    screenshot("recording-2-recording");
    click(stopRecordingKey);
    ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] recording finished -> kivo-camera-", 60s));
    const auto first = home / "kept" / "from-the-key.mp4";
    ASSERT_NO_FATAL_FAILURE(saveAs(first, "recording-3-save-panel"));
    ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] saved to photo library: true", 60s));
    expectPlayable(first, 1.0);
    // Nothing of the clip is left where it was recorded (the user's cache) or in the temporary folder.
    for (const auto& folder : {home / ".cache" / "velmora" / "camera-clips", home / "tmp"}) {
        std::error_code error;
        for (const auto& left : std::filesystem::recursive_directory_iterator(folder, error))
            EXPECT_NE(left.path().filename().string().rfind("kivo-camera-", 0), 0u) << "the clip was left behind: " << left.path();
    }

    // An operator takes control and records remotely.
    operatorClient = client("desk-op", {cameraChannel, studioChannel});
    ASSERT_TRUE(operatorClient);
    operatorClient->publish(cameraChannel, "producer:command", {{"type", "camera:requestStatus"}});
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return !operatorClient->messages("camera:state").empty(); }, 60s));
    sessionID = operatorClient->messages("camera:state").back().value("sessionID", "");
    ASSERT_FALSE(sessionID.empty());
    operatorClient->publish(cameraChannel, "controller:controlRequest", leaseFields({{"name", "Desk"}}));
    // Allow counts once the question is on show; until then the click lands on the picture.
    bool answered = false;
    for (int attempt = 0; attempt < 6 && !answered; ++attempt) {
        pass(1s);
        if (attempt == 0) screenshot("recording-4-control-request");
        click(allowKey);
        answered = QtTestLoop::runUntil([&] { return !operatorClient->messages("controller:authResult").empty(); }, 10s);
    }
    ASSERT_TRUE(answered) << readTextFile(home / "app.log");
    ASSERT_EQ(operatorClient->messages("controller:authResult").back()["approved"], true);

    command("camera:startRecording");
    ASSERT_TRUE(QtTestLoop::runUntil(
        [&] { return anyState(*operatorClient, "camera:state", [](const json& s) { return s.value("isRecording", false); }); },
        60s))
        << "camera:state never said it records";
    ASSERT_TRUE(QtTestLoop::runUntil(
        [&] {
            return anyState(*operatorClient, "studio:cameraState",
                            [&](const json& s) { return s.value("isRecording", false) && s.value("room", "") == room; });
        },
        60s))
        << "the studio's copy never said it records";
    pass(3s);
    command("camera:requestStatus");
    ASSERT_TRUE(QtTestLoop::runUntil(
        [&] {
            return anyState(*operatorClient, "camera:state", [](const json& s) {
                return s.value("isRecording", false) && s.value("recordingTime", "00:00") != "00:00";
            });
        },
        60s))
        << "the recording clock never reached camera:state";
    screenshot("recording-5-remote-recording");
    command("camera:stopRecording");
    ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] recording finished -> kivo-camera-", 60s, 2));
    const auto second = home / "kept" / "from-the-operator.mp4";
    ASSERT_NO_FATAL_FAILURE(saveAs(second, "recording-6-save-panel"));
    ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] saved to photo library: true", 60s, 2));
    expectPlayable(second, 1.0);
    ASSERT_TRUE(QtTestLoop::runUntil(
        [&] {
            const auto states = operatorClient->messages("camera:state");
            return !states.empty() && !states.back().value("isRecording", true);
        },
        60s));
    EXPECT_EQ(occurrences("app.log", "Recording is not available"), 0u);
}

TEST_F(CameraRecordingScenario, StreamingHoldsOffSleepAndTalkbackCanBeSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(shareTheCamera());
    EXPECT_EQ(occurrences("logind.log", "inhibit"), 0u) << "nothing is held before streaming";

    // Start counts once the screen has read that the capture is ready.
    ASSERT_TRUE(clickUntilLogged(startKey, "app.log", "[Ably] SRT stream started")) << readTextFile(home / "app.log");
    ASSERT_TRUE(waitForLog("logind.log", "inhibit what=idle:sleep who=KIVO Camera why=Streaming a camera mode=block", 60s))
        << "streaming holds off sleep";
    EXPECT_EQ(occurrences("logind.log", "released"), 0u);

    // A viewer speaks; the user switches talkback off from its status; the next turn is refused.
    viewerClient = client("viewer-1", {cameraChannel});
    ASSERT_TRUE(viewerClient);
    const auto answered = [&](const std::string& action, const std::string& request) {
        return QtTestLoop::runUntil(
            [&] {
                for (const json& m : viewerClient->messages("camera:talkback"))
                    if (m.value("action", "") == action && m.value("to", "") == "viewer-1" && m.value("request", "") == request)
                        return true;
                return false;
            },
            60s);
    };
    const std::string firstTurn = "aaaaaaaa-1111-4111-8111-111111111111";
    viewerClient->publish(cameraChannel, "camera:talkback",
                          {{"action", "request"}, {"request", firstTurn}, {"role", "viewer"}, {"name", "Stage"}, {"ts", nowSeconds()}});
    ASSERT_TRUE(answered("grant", firstTurn)) << "the viewer's turn was not granted:\n" << readTextFile(home / "app.log");
    // The viewer holds its turn as a viewer's app does, with a heartbeat each tick from its own
    // process: a turn that goes quiet is ended by the camera, and with it goes the status line
    // the user presses. Beats sent from this test's event loop would pause while it waits for
    // xdotool or a screenshot, seconds on a busy machine.
    std::string turn;
    for (const json& m : viewerClient->messages("camera:talkback"))
        if (m.value("action", "") == "grant" && m.value("request", "") == firstTurn) turn = m.value("turn", "");
    ASSERT_FALSE(turn.empty()) << "the grant names its turn";
    viewerClient->repeat("hold-turn", cameraChannel, "camera:talkback",
                         {{"action", "heartbeat"}, {"request", firstTurn}, {"turn", turn}},
                         std::chrono::duration_cast<std::chrono::milliseconds>(TalkbackController::tickInterval));
    // Capture, the headphone check of the grant and the talkback player all run on the
    // process's one PipeWire connection.
    const auto clients = pipeWireClientsOf("kivo-camera");
    ASSERT_EQ(clients.size(), 1u) << "one app process with PipeWire clients";
    EXPECT_EQ(clients.begin()->second, 1) << "PipeWire clients of the app's process";
    click({windowWidth / 2, windowHeight / 4}); // the live chrome comes back
    pass(1s);
    screenshot("talkback-1-viewer-speaks");
    click(talkbackKey);
    ASSERT_TRUE(QtTestLoop::runUntil(
        [&] {
            for (const json& m : viewerClient->messages("camera:talkback"))
                if (m.value("action", "") == "status" && m.contains("enabled") && m["enabled"] == false) return true;
            return false;
        },
        60s))
        << "talkback was not switched off:\n" << readTextFile(home / "app.log");
    viewerClient->stopRepeating("hold-turn");
    screenshot("talkback-2-switched-off");
    const std::string secondTurn = "bbbbbbbb-1111-4111-8111-111111111111";
    viewerClient->publish(cameraChannel, "camera:talkback",
                          {{"action", "request"}, {"request", secondTurn}, {"role", "viewer"}, {"name", "Stage"}, {"ts", nowSeconds()}});
    ASSERT_TRUE(answered("denied", secondTurn)) << "a turn after talkback was switched off";

    click({windowWidth / 2, windowHeight / 4});
    pass(500ms);
    click(stopKey);
    ASSERT_TRUE(waitForLog("logind.log", "released", 60s)) << "stopping lets the computer sleep again";
}

} // namespace
} // namespace velmora
