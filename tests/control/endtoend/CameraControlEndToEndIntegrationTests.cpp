// The camera's whole remote-control road on loopback: the messaging stand-in, the SRT relay
// stand-in, the synthetic camera and microphone on a private PipeWire, the real capture
// fan-out and contribution behind our controller as the camera, and the official JavaScript
// client as the operator and as a viewer. What the JavaScript clients receive is what the
// test checks, and ffprobe reads what the relay served.
//
// The controller runs on a test clock whose wall time is moved to the real time before each
// operator step (the operator's "ts" is real), so that the lease's 30 s lapse is a jump of
// the clock, not a wait. The messaging client keeps the real clock.
#include "Velmora/calls/TalkbackReceiver.h"
#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/control/CaptureCoordinatorContext.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/platform/ably/ClientOptions.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/control/CameraRoadStandIns.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/srt/RelayPathReader.h"
#include "tests/support/srt/SRTRelay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

namespace velmora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::AblyStandIn;
using testing::JsPuppet;
using testing::QtTestLoop;

constexpr const char* cameraChannel = "kivo:camera:acme/cam-a";

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    return QtTestLoop::runUntil(done, limit);
}

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using CoordinatorContext = CaptureCoordinatorContext;

class CameraControlEndToEnd : public ::testing::Test, protected test::CameraRoadStandIns {
protected:
    void SetUp() override
    {
        QtTestLoop::install();
        if (const std::string why = start("velmora-cam-back:Velmora Back Camera:back"); !why.empty()) {
            ASSERT_TRUE(failure.empty()) << failure;
            GTEST_SKIP() << why;
        }
        clock.setWallNow(std::chrono::system_clock::now());
        defaults = std::make_unique<UserDefaults>(folder / "defaults.json");
        defaults->set(CameraAblyController::streamCodecKey, "h264");
    }
    void TearDown() override
    {
        controller.reset();
        if (manager) manager->stopSession();
        context.reset();
        manager.reset();
        QtTestLoop::runUntil([] { return false; }, 50ms);
        stop();
    }
    // The camera over the real capture fan-out, reaching the stand-ins on loopback: the
    // messaging server, the relay for its stream, and the relay for talkback turns (played on
    // the private PipeWire).
    CameraAblyController::Dependencies dependencies()
    {
        context = std::make_shared<CoordinatorContext>(CameraCaptureCoordinator::make());
        CameraAblyController::Dependencies d;
        d.clock = &clock;
        d.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
        d.capture = context;
        d.defaults = defaults.get();
        d.adjustClientOptions = [this](ably::ClientOptions& o) {
            o.key = AblyStandIn::testKey;
            o.endpoint = server.endpoint();
            o.clock = &Clock::system();
        };
        d.adjustStreamConfig = [this](SRTConfig& config) {
            config.host = "127.0.0.1";
            config.port = relay->srtPort();
        };
        d.adjustTalkback = [this](TalkbackController::Environment& environment) {
            environment.makeReceiver = [this](const std::string& path) {
                TalkbackReceiver::Parts parts;
                parts.host = "127.0.0.1";
                parts.port = relay->srtPort();
                return TalkbackReceiver::create(path, std::move(parts));
            };
        };
        return d;
    }
    // The operator's lease fields with a fresh "ts" on the controller's clock.
    json leaseFields(json data)
    {
        clock.setWallNow(std::chrono::system_clock::now());
        data["sessionID"] = sessionID;
        data["requestID"] = "req-1";
        data["ts"] = nowMillis();
        return data;
    }

    TestClock clock;
    test::TemporaryDirectory folder;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<CameraManager> manager;
    std::shared_ptr<CoordinatorContext> context;
    std::unique_ptr<CameraAblyController> controller;
    std::string sessionID;
};

TEST_F(CameraControlEndToEnd, OperatorStreamsTheSyntheticCameraAndAViewerChats)
{
    manager = std::make_unique<CameraManager>(provider, *defaults);
    std::optional<Result<void>> running;
    manager->ensureSessionRunning(std::nullopt, std::nullopt, [&](Result<void> r) { running = r; });
    ASSERT_TRUE(waitFor([&] { return running.has_value(); })) << "the camera session did not start";
    ASSERT_TRUE(*running) << running->error().message;
    CameraAblyController::Dependencies d = dependencies();
    d.devicePin = "314159";
    controller = std::make_unique<CameraAblyController>(d);
    CameraAblyController* camera = controller.get();
    // The state is read when the main thread gets to it: a snapshot taken when the change
    // was posted may be older than a start made in between.
    context->coordinator->onStateChange = [camera, context = context.get()](CameraCaptureCoordinator::State) {
        camera->applyCaptureState(context->currentState());
    };
    // The camera screen: its session and camera, a 30 fps rate, and the person at the camera
    // who allows the operator (below).
    controller->handlers.getCaptureSession = [this] { return manager->captureSession(); };
    controller->handlers.getPosition = [this] { return std::optional(manager->currentPosition()); };
    controller->handlers.getCameraID = [this] { return manager->currentCameraID(); };
    controller->handlers.getFrameRate = [] { return 30; };
    std::vector<CameraViewerMessage> chat;
    controller->handlers.onViewerMessage = [&](const CameraViewerMessage& m) { chat.push_back(m); };

    JsPuppet op(moduleFolder, server.port(), "desk-op", AblyStandIn::testKey, {cameraChannel});
    JsPuppet viewer(moduleFolder, server.port(), "viewer-1", AblyStandIn::testKey, {cameraChannel});
    ASSERT_TRUE(waitFor([&] { return op.ready() && viewer.ready(); }, 60s)) << "the JavaScript clients did not join";

    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] {
        return !op.messages("camera:connected").empty() && !op.messages("camera:controlState").empty() &&
               !op.messages("camera:state").empty();
    }));
    const json control = op.messages("camera:controlState").back();
    EXPECT_EQ(control["controlGranted"], false);
    EXPECT_EQ(control["lastControlAction"], "revoked") << "joining ends whatever the last session held";
    sessionID = control["sessionID"];
    EXPECT_EQ(op.messages("camera:state").back()["isCaptureReady"], true);
    ASSERT_TRUE(op.last([](const json& e) {
        return e["event"] == "presence" && e["data"].value("role", "") == "camera";
    })) << "the camera is present on its channel";

    // The viewer joins the roster and chats.
    viewer.step({{"op", "enter"}, {"channel", cameraChannel}, {"data", {{"role", "viewer"}, {"name", "Stage"}}}});
    ASSERT_TRUE(waitFor([&] { return controller->viewerCount() == 1; }));
    // The operator's client hears of the viewer on its own connection, not necessarily before
    // the camera does.
    const auto viewerPresence = [&] {
        return op.last([](const json& e) { return e["event"] == "presence" && e["clientId"] == "viewer-1"; });
    };
    ASSERT_TRUE(waitFor([&] { return viewerPresence() != nullptr; }));
    const json* seen = viewerPresence();
    EXPECT_EQ((*seen)["data"], (json{{"role", "viewer"}, {"name", "Stage"}}));
    viewer.publish(cameraChannel, "camera:viewerMessage", {{"id", "m-1"}, {"name", "Stage"}, {"message", "Looks great"}});
    ASSERT_TRUE(waitFor([&] { return !chat.empty(); }));
    EXPECT_EQ(chat[0].senderName, "Stage");
    EXPECT_EQ(chat[0].message, "Looks great");

    // The operator asks for control and is allowed.
    op.publish(cameraChannel, "controller:controlRequest", leaseFields({{"name", "Desk"}}));
    ASSERT_TRUE(waitFor([&] { return controller->lease().pending().has_value(); }));
    controller->approveControllerRequest();
    ASSERT_TRUE(waitFor([&] { return !op.messages("controller:authResult").empty(); }));
    EXPECT_EQ(op.messages("controller:authResult").back()["approved"], true);
    EXPECT_EQ(op.messages("controller:authResult").back()["requestID"], "req-1");

    // Heartbeat, then the stream starts on the operator's command.
    op.publish(cameraChannel, "controller:heartbeat", leaseFields(json::object()));
    op.publish(cameraChannel, "producer:command", leaseFields({{"type", "camera:startStream"}}));
    ASSERT_TRUE(waitFor([&] {
        const auto states = op.messages("camera:controlState");
        return !states.empty() && states.back()["isStreaming"] == true;
    })) << controller->streamStartError().value_or("");
    const json started = op.messages("camera:controlState").back();
    EXPECT_EQ(started["startedRemotely"], true);
    EXPECT_EQ(started["lastControlAction"], "remoteStart");
    EXPECT_EQ(started["controllerId"], "desk-op");
    test::RelayPathReader reader(relay->srtPort(), "kivo-camera/acme/cam-a/live");

    // Status on request: streaming, with a playback address.
    const std::size_t states = op.messages("camera:state").size();
    op.publish(cameraChannel, "producer:command", {{"type", "camera:requestStatus"}});
    ASSERT_TRUE(waitFor([&] { return op.messages("camera:state").size() > states; }));
    const json status = op.messages("camera:state").back();
    EXPECT_EQ(status["isStreaming"], true);
    EXPECT_EQ(status["controlGranted"], true);
    EXPECT_EQ(status["videoCodec"], "h264-sdr");
    ASSERT_TRUE(status["whepUrl"].is_string());
    EXPECT_NE(status["whepUrl"].get<std::string>().find("/kivo-camera/acme/cam-a/live/whep"), std::string::npos);

    ASSERT_TRUE(waitFor([&] { return reader.byteCount() > 200000; }, 120s)) << "the relay served too little";
    // A live change of quality keeps the stream going.
    controller->setStreamingQuality(StreamingQualityPreset::mobile);
    ASSERT_FALSE(controller->streamStartError()) << *controller->streamStartError();
    EXPECT_EQ(controller->liveConfig()->width, 1280);
    op.publish(cameraChannel, "controller:heartbeat", leaseFields(json::object()));
    const std::size_t before = reader.byteCount();
    ASSERT_TRUE(waitFor([&] { return reader.byteCount() > before + 100000; }, 120s)) << "the stream stalled";
    EXPECT_TRUE(controller->isStreaming());

    op.publish(cameraChannel, "producer:command", leaseFields({{"type", "camera:stopStream"}}));
    ASSERT_TRUE(waitFor([&] { return op.messages("camera:controlState").back()["isStreaming"] == false; }));
    EXPECT_EQ(op.messages("camera:controlState").back()["lastControlAction"], "remoteStop");
    EXPECT_EQ(op.messages("camera:controlState").back()["controlGranted"], true);
    QtTestLoop::runUntil([] { return false; }, 1s); // the relay passes on what was in flight
    const auto file = folder / "live.ts";
    reader.stop();
    reader.save(file);

    // No more heartbeats: the lease lapses after 30 s.
    const std::size_t results = op.messages("controller:authResult").size();
    for (int i = 0; i < 16; ++i) {
        clock.advance(2s);
        QtTestLoop::runUntil([] { return false; }, 20ms);
    }
    ASSERT_TRUE(waitFor([&] { return op.messages("controller:authResult").size() > results; }));
    EXPECT_EQ(op.messages("controller:authResult").back()["approved"], false);
    ASSERT_TRUE(waitFor([&] { return op.messages("camera:controlState").back()["lastControlAction"] == "revoked"; }));
    EXPECT_EQ(op.messages("camera:controlState").back()["controlGranted"], false);

    // What the relay served: an H.264 track and an Opus track.
    const auto streams = test::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                                          test::shellQuote(file.string()));
    EXPECT_NE(streams.output.find("h264,video"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("opus,audio"), std::string::npos) << streams.output;
}

// Talkback in a shared session: the operator holding the lease asks for a producer turn and
// gets it, a viewer asking to be the producer is served as a viewer (and so refused while the
// turn runs), and while the turn plays on the private PipeWire's loudspeaker sink the capture
// fan-out sends the microphone as muted, until the operator lets go.
TEST_F(CameraControlEndToEnd, OperatorTakesATalkbackTurnAndTheFanOutHoldsTheMicrophone)
{
    controller = std::make_unique<CameraAblyController>(dependencies());
    controller->handlers.getCaptureSession = [] { return nullptr; };

    JsPuppet op(moduleFolder, server.port(), "desk-op", AblyStandIn::testKey, {cameraChannel});
    JsPuppet viewer(moduleFolder, server.port(), "viewer-1", AblyStandIn::testKey, {cameraChannel});
    ASSERT_TRUE(waitFor([&] { return op.ready() && viewer.ready(); }, 60s)) << "the JavaScript clients did not join";
    controller->updateSharedSession(std::nullopt, true);
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return !op.messages("camera:controlState").empty(); }));
    sessionID = op.messages("camera:controlState").back()["sessionID"];
    ASSERT_TRUE(waitFor([&] {
        for (const json& m : op.messages("camera:talkback"))
            if (m.value("action", "") == "status" && m.value("enabled", false)) return true;
        return false;
    })) << "the shared camera offers talkback";

    op.publish(cameraChannel, "controller:controlRequest", leaseFields({{"name", "Desk"}}));
    ASSERT_TRUE(waitFor([&] { return controller->lease().pending().has_value(); }));
    controller->approveControllerRequest();
    ASSERT_TRUE(waitFor([&] { return !op.messages("controller:authResult").empty(); }));

    const auto answer = [](const JsPuppet& peer, const std::string& action, const std::string& to) -> const json* {
        return peer.last([&](const json& e) {
            if (e.value("event", "") != "message" || e.value("name", "") != "camera:talkback") return false;
            const json data = e.value("data", json::object());
            return data.is_object() && data.value("action", "") == action && data.value("to", "") == to;
        });
    };
    // The camera's wall clock follows the real one, as the talkback messages' times are real.
    const auto now = [this] {
        clock.setWallNow(std::chrono::system_clock::now());
        return nowSeconds();
    };
    const std::string turnRequest = "0a0a0a0a-1111-4111-8111-111111111111";
    op.publish(cameraChannel, "camera:talkback",
               {{"action", "request"}, {"request", turnRequest}, {"role", "producer"}, {"name", "Desk"}, {"ts", now()}});
    ASSERT_TRUE(waitFor([&] { return answer(op, "grant", "desk-op") != nullptr; }));
    const std::string turn = (*answer(op, "grant", "desk-op"))["data"]["turn"];
    EXPECT_TRUE(controller->talkbackController()->producerTurn());
    EXPECT_TRUE(context->coordinator->outgoingAudioMuted()) << "the turn plays on loudspeakers: the microphone is held";

    viewer.publish(cameraChannel, "camera:talkback",
                   {{"action", "request"}, {"request", "0b0b0b0b-1111-4111-8111-111111111111"}, {"role", "producer"},
                    {"name", "Stage"}, {"ts", now()}});
    ASSERT_TRUE(waitFor([&] { return answer(viewer, "denied", "viewer-1") != nullptr; }))
        << "a viewer claiming to be the producer does not pre-empt the operator";

    op.publish(cameraChannel, "camera:talkback",
               {{"action", "release"}, {"request", turnRequest}, {"turn", turn}, {"ts", now()}});
    ASSERT_TRUE(waitFor([&] { return answer(op, "ended", "desk-op") != nullptr; }));
    EXPECT_FALSE(context->coordinator->outgoingAudioMuted()) << "the microphone goes out again";
    EXPECT_FALSE(controller->talkbackController()->holder());
}

} // namespace
} // namespace velmora
