// The camera's messaging session against the messaging stand-in on loopback, with our own
// client as the operator, a second client claiming the operator's client id, and a viewer;
// and its back channels: talkback, its own open voice (a scripted room behind it) and the
// two-way call's lobby, with our own call model as the guest on a client of its own.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/SRTContribution.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/calls/CameraAudioStandIns.h"
#include "tests/support/calls/DrivenDuplexDevice.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/support/control/ChannelPeer.h"
#include "tests/support/control/FakeCaptureContext.h"
#include "tests/support/control/FakeTransportPresenceLinks.h"
#include "tests/support/qt/QtTestLoop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora {
namespace {

using json = nlohmann::json;
using testing::AblyStandIn;
using testing::QtTestLoop;
using test::FakeCaptureContext;

bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(10)); }

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
using Peer = test::ChannelPeer;

class CameraAblyControllerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        QtTestLoop::install();
        ASSERT_TRUE(server.start());
        CameraAblyController::Dependencies d;
        d.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
        // The machine's answer at once: these starts are checked as they return.
        d.hardwareEncodesHEVC = [](std::function<void(bool)> answer) { answer(false); };
        d.capture = capture;
        d.defaults = &defaults;
        d.adjustClientOptions = [this](ably::ClientOptions& o) {
            o.key = AblyStandIn::testKey;
            o.endpoint = server.endpoint();
        };
        d.transportPresenceKey = "app.key:secret";
        d.makeTransportPresenceLink = transportLinks.factory();
        // Talkback turns play into a stand-in output over loudspeakers; open voice admits into
        // a scripted room.
        d.adjustTalkback = [this](TalkbackController::Environment& environment) { audio.adjustTalkback(environment); };
        d.adjustVoice = [this](OpenVoiceController::Environment& environment) { audio.adjustVoice(environment); };
        audio.onTokenRequest = [](const std::optional<std::string>& device) {
            EXPECT_EQ(device, std::optional<std::string>("device-token"));
        };
        // The two-way call's audio runs on a device the test drives; the guest is never read.
        d.twoWayCall = call;
        d.callMedia.makeAudio = [this] {
            return DuplexCallAudio::create(std::make_unique<test::DrivenDuplexDevice>(duplex));
        };
        d.callMedia.makePlayer = [this](const std::string& path, CameraCallMedia::GuestSound) {
            guestPaths.push_back(path);
            return SRTPlayer::create("127.0.0.1", 9, {"read:" + path}, 120000);
        };
        controller = std::make_unique<CameraAblyController>(d);
    }
    void TearDown() override
    {
        controller.reset();
        peers.clear();
        server.stop();
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    Peer& peer(const std::string& clientId, const std::string& channel = "kivo:camera:acme/cam-a")
    {
        peers.push_back(std::make_unique<Peer>(server, clientId, channel));
        Peer& p = *peers.back();
        EXPECT_TRUE(waitFor([&] { return p.attached(); })) << clientId;
        return p;
    }
    // The camera connected to acme/cam-a in a shared session with its share code.
    void connectShared()
    {
        controller->handlers.getCaptureSession = [] { return nullptr; };
        controller->updateSharedSession(std::string("acme/cam-a"), true);
        controller->setVoiceShare(std::string("123456"), std::string("device-token"));
        controller->connect("acme/cam-a");
        ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel(); }));
    }
    json command(const std::string& type) const
    {
        return {{"type", type}, {"requestID", "req-1"}, {"sessionID", controller->lease().sessionID()},
                {"ts", nowMillis()}};
    }

    AblyStandIn server;
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    test::CameraAudioStandIns audio;
    test::FakeLinks transportLinks;
    std::shared_ptr<TwoWayCamera> call = TwoWayCamera::create();
    std::shared_ptr<test::DrivenDuplexDevice::Driver> duplex = std::make_shared<test::DrivenDuplexDevice::Driver>();
    std::vector<std::string> guestPaths;
    std::unique_ptr<CameraAblyController> controller;
    std::vector<std::unique_ptr<Peer>> peers;
};

json talkbackRequest(const std::string& id, const std::string& role)
{
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {{"action", "request"}, {"request", id}, {"role", role}, {"name", "Desk"}, {"ts", now}};
}

// The camera's answer `action` under message `name` addressed to `to`, if one arrived.
const json* answer(const Peer& peer, const std::string& name, const std::string& action, const std::string& to)
{
    for (const ably::Message& m : peer.received)
        if (m.name == name && m.data.value("action", "") == action && m.data.value("to", "") == to) return &m.data;
    return nullptr;
}

const json* talkbackAnswer(const Peer& peer, const std::string& action, const std::string& to)
{
    return answer(peer, "camera:talkback", action, to);
}

TEST_F(CameraAblyControllerIntegration, OperatorTakesControlStreamsAndReleases)
{
    Peer& op = peer("desk-op");
    Peer& impostor = peer("desk-op"); // same client id, its own connection
    Peer& viewer = peer("viewer-1");
    std::vector<std::string> notices;
    controller->onViewerPresenceNotice = [&](const std::string& n) { notices.push_back(n); };
    controller->handlers.getCaptureSession = [] { return nullptr; };
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return !op.named("camera:state").empty() && !op.named("camera:connected").empty(); }));
    ASSERT_FALSE(op.named("camera:controlState").empty());
    EXPECT_EQ(op.named("camera:controlState").back()["controlGranted"], false);
    const json state = op.named("camera:state").back();
    EXPECT_TRUE(state.contains("whepUrl") && state["whepUrl"].is_null());
    EXPECT_EQ(op.named("camera:connected").back()["platform"], "macos");

    viewer.channel->presence().enter({{"role", "viewer"}, {"name", " Stage "}});
    ASSERT_TRUE(waitFor([&] { return controller->viewerCount() == 1; }));
    EXPECT_EQ(notices, (std::vector<std::string>{"Stage joined"}));

    op.channel->publish("controller:controlRequest",
                        {{"sessionID", controller->lease().sessionID()}, {"requestID", "req-1"}, {"ts", nowMillis()},
                         {"name", "Desk\n[Ably] fake line"}});
    ASSERT_TRUE(waitFor([&] { return controller->lease().pending().has_value(); }));
    controller->approveControllerRequest();
    ASSERT_TRUE(waitFor([&] { return !op.named("controller:authResult").empty(); }));
    EXPECT_EQ(op.named("controller:authResult").back()["approved"], true);
    EXPECT_EQ(op.named("controller:authResult").back()["requestID"], "req-1");

    // The impostor's start, then a status request on the same connection: once the state it
    // asks for arrives, the start has been seen and refused.
    const std::size_t states = op.named("camera:state").size();
    impostor.channel->publish("producer:command", command("camera:startStream"));
    impostor.channel->publish("producer:command", {{"type", "camera:requestStatus"}});
    ASSERT_TRUE(waitFor([&] { return op.named("camera:state").size() > states; }));
    EXPECT_FALSE(capture->state.isStreaming) << "a client id claimed on another connection is not the holder";

    op.channel->publish("producer:command", command("camera:startStream"));
    ASSERT_TRUE(waitFor([&] { return op.named("camera:controlState").back()["isStreaming"] == true; }));
    const json started = op.named("camera:controlState").back();
    EXPECT_EQ(started["lastControlAction"], "remoteStart");
    EXPECT_EQ(started["startedRemotely"], true);
    EXPECT_EQ(started["controllerId"], "desk-op");
    EXPECT_EQ(capture->streamKeys, (std::vector<std::string>{"publish:kivo-camera/acme/cam-a/live"}));

    op.channel->publish("controller:heartbeat",
                        {{"sessionID", controller->lease().sessionID()}, {"requestID", "req-1"}, {"ts", nowMillis()}});
    op.channel->publish("producer:command", command("camera:stopStream"));
    ASSERT_TRUE(waitFor([&] { return op.named("camera:controlState").back()["isStreaming"] == false; }));
    EXPECT_EQ(op.named("camera:controlState").back()["lastControlAction"], "remoteStop");

    op.channel->publish("controller:release",
                        {{"sessionID", controller->lease().sessionID()}, {"requestID", "req-1"}, {"ts", nowMillis()}});
    ASSERT_TRUE(waitFor([&] { return op.named("controller:authResult").size() == 2; }));
    EXPECT_EQ(op.named("controller:authResult").back()["approved"], false);
    ASSERT_TRUE(waitFor([&] { return op.named("camera:controlState").back()["lastControlAction"] == "revoked"; }));
    EXPECT_EQ(op.named("camera:controlState").back()["controlGranted"], false);
}

// The lease's holder records remotely: its start and stop reach the capture and "camera:state"
// says it records; the same commands from a viewer are dropped.
TEST_F(CameraAblyControllerIntegration, TheHolderRecordsAndOthersCannot)
{
    Peer& op = peer("desk-op");
    Peer& viewer = peer("viewer-1");
    controller->handlers.getCaptureSession = [] { return nullptr; };
    capture->recordingSettles = true;
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return !op.named("camera:controlState").empty(); }));

    // A viewer's start, then its status request: once the state it asks for arrives, the
    // start has been seen and dropped.
    const std::size_t states = op.named("camera:state").size();
    viewer.channel->publish("producer:command", command("camera:startRecording"));
    viewer.channel->publish("producer:command", {{"type", "camera:requestStatus"}});
    ASSERT_TRUE(waitFor([&] { return op.named("camera:state").size() > states; }));
    EXPECT_EQ(capture->recordingStarts, 0) << "only the lease's holder records";

    op.channel->publish("controller:controlRequest",
                        {{"sessionID", controller->lease().sessionID()}, {"requestID", "req-1"}, {"ts", nowMillis()}});
    ASSERT_TRUE(waitFor([&] { return controller->lease().pending().has_value(); }));
    controller->approveControllerRequest();
    ASSERT_TRUE(waitFor([&] { return controller->lease().holder().has_value(); }));
    op.channel->publish("producer:command", command("camera:startRecording"));
    ASSERT_TRUE(waitFor([&] { return capture->recordingStarts == 1; }));
    // The capture reports the recording as the app's fan-out does.
    controller->applyCaptureState(capture->state);
    ASSERT_TRUE(waitFor([&] {
        const auto sent = op.named("camera:state");
        return !sent.empty() && sent.back()["isRecording"] == true;
    }));
    op.channel->publish("producer:command", command("camera:stopRecording"));
    ASSERT_TRUE(waitFor([&] { return capture->recordingStops == 1; }));
}

// In a shared session the camera's own talkback serves turns on its channel: the operator
// lease's holder may take a producer turn, a client claiming its id on another connection
// may not, a turn on loudspeakers holds the microphone, a producer turn ends with the lease,
// and ending the session ends whatever turn runs.
TEST_F(CameraAblyControllerIntegration, TalkbackTurnsInASharedSession)
{
    Peer& op = peer("desk-op");
    Peer& impostor = peer("desk-op");
    Peer& viewer = peer("viewer-1");
    controller->handlers.getCaptureSession = [] { return nullptr; };
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    controller->connect("acme/cam-a");
    ASSERT_TRUE(controller->talkbackController());
    ASSERT_TRUE(waitFor([&] {
        for (const json& d : op.named("camera:talkback"))
            if (d.value("action", "") == "status" && d.value("enabled", false)) return true;
        return false;
    })) << "the camera offers talkback once its channel is attached";

    op.channel->publish("controller:controlRequest",
                        {{"sessionID", controller->lease().sessionID()}, {"requestID", "req-1"}, {"ts", nowMillis()}});
    ASSERT_TRUE(waitFor([&] { return controller->lease().pending().has_value(); }));
    controller->approveControllerRequest();
    ASSERT_TRUE(waitFor([&] { return controller->lease().holder().has_value(); }));

    viewer.channel->publish("camera:talkback", talkbackRequest("aaaaaaaa-1111-4111-8111-111111111111", "viewer"));
    ASSERT_TRUE(waitFor([&] { return talkbackAnswer(viewer, "grant", "viewer-1"); }));
    ASSERT_FALSE(capture->talkbackMicrophoneHeld.empty());
    EXPECT_TRUE(capture->talkbackMicrophoneHeld.back()) << "loudspeakers: the microphone is held";

    impostor.channel->publish("camera:talkback", talkbackRequest("bbbbbbbb-1111-4111-8111-111111111111", "producer"));
    ASSERT_TRUE(waitFor([&] { return talkbackAnswer(impostor, "denied", "desk-op"); }))
        << "the lease holder's client id on another connection is served as a viewer";
    EXPECT_EQ(controller->talkbackController()->holder(), "viewer-1");

    op.channel->publish("camera:talkback", talkbackRequest("cccccccc-1111-4111-8111-111111111111", "producer"));
    ASSERT_TRUE(waitFor([&] { return talkbackAnswer(op, "grant", "desk-op"); }));
    ASSERT_TRUE(waitFor([&] { return talkbackAnswer(viewer, "ended", "viewer-1"); }));
    EXPECT_TRUE(controller->talkbackController()->producerTurn());
    EXPECT_TRUE(capture->talkbackMicrophoneHeld.back());

    // The person at the camera ends control: the producer turn that rode on the lease ends too.
    controller->endControl("revoked");
    ASSERT_TRUE(waitFor([&] { return talkbackAnswer(op, "ended", "desk-op"); }));
    EXPECT_FALSE(capture->talkbackMicrophoneHeld.back());
    viewer.channel->publish("camera:talkback", talkbackRequest("eeeeeeee-1111-4111-8111-111111111111", "viewer"));
    ASSERT_TRUE(waitFor([&] { return controller->talkbackController()->holder() == "viewer-1"; }))
        << "viewers may speak again";

    // Ending the shared session switches talkback off: the turn ends and the microphone is free.
    controller->stopStreaming();
    ASSERT_TRUE(waitFor([&] {
        int ends = 0;
        for (const ably::Message& m : viewer.received)
            ends += m.name == "camera:talkback" && m.data.value("action", "") == "ended" ? 1 : 0;
        return ends == 2;
    })) << "the viewer's second turn ends with the session";
    ASSERT_TRUE(waitFor([&] {
        const auto sent = op.named("camera:talkback");
        return !sent.empty() && sent.back().value("action", "") == "status" && sent.back()["enabled"] == false;
    }));
    EXPECT_FALSE(capture->talkbackMicrophoneHeld.back());
    EXPECT_FALSE(controller->talkbackController()->holder());
}

TEST_F(CameraAblyControllerIntegration, TalkbackLeavesWithTheSessionAndStaysOutOfUnsharedOnes)
{
    Peer& viewer = peer("viewer-1");
    controller->handlers.getCaptureSession = [] { return nullptr; };
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel(); }));
    viewer.channel->publish("camera:talkback", talkbackRequest("aaaaaaaa-1111-4111-8111-111111111111", "viewer"));
    ASSERT_TRUE(waitFor([&] { return talkbackAnswer(viewer, "grant", "viewer-1"); }));
    const auto holds = [&] { return std::count(capture->talkbackMicrophoneHeld.begin(), capture->talkbackMicrophoneHeld.end(), true); };
    EXPECT_EQ(holds(), 1);
    controller->disconnect();
    EXPECT_FALSE(capture->talkbackMicrophoneHeld.back()) << "leaving ends the turn";

    // Not shared at connect time: talkback does not listen. The status request that follows
    // on the same connection is answered after anything the request would have caused.
    controller->updateSharedSession(std::nullopt, false);
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel(); }));
    viewer.received.clear();
    viewer.channel->publish("camera:talkback", talkbackRequest("dddddddd-1111-4111-8111-111111111111", "viewer"));
    viewer.channel->publish("producer:command", {{"type", "camera:requestStatus"}});
    ASSERT_TRUE(waitFor([&] { return !viewer.named("camera:state").empty(); }));
    EXPECT_FALSE(talkbackAnswer(viewer, "grant", "viewer-1"));
    EXPECT_FALSE(talkbackAnswer(viewer, "denied", "viewer-1"));
    EXPECT_EQ(holds(), 1);
}

// The shared session's transport is announced to its tenant as the capture state changes:
// live with its playback address while streaming, idle after, gone when the camera leaves.
// The service refused the camera's presence on its room's channel when it attached (a passing
// fault): the camera enters again on its own once the service takes it, or viewers of the room
// never see a camera there to bind its call to.
TEST_F(CameraAblyControllerIntegration, ARefusedRoomPresenceIsEnteredOnceTheServiceTakesIt)
{
    const std::string channel = "kivo:camera:acme/cam-a";
    server.refusePresence(channel, true);
    ASSERT_NO_FATAL_FAILURE(connectShared());
    // The enter and, once the call's lobby is open, an update naming its connection: refused
    // both, and a camera that does not try again sends nothing more. Retries come a second,
    // then two, after the refusal.
    ASSERT_TRUE(waitFor([&] { return server.stats().presenceRefused >= 3; })) << "not sent again";
    server.refusePresence(channel, false);
    const auto camera = [&] {
        for (const auto& member : server.members(channel))
            if (member.clientId == controller->clientId()) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(camera)) << "the camera never entered its room's presence";
}

TEST_F(CameraAblyControllerIntegration, TransportPresenceFollowsTheCaptureState)
{
    controller->handlers.getCaptureSession = [] { return nullptr; };
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel(); }));
    ASSERT_FALSE(transportLinks.calls.empty()) << "attaching applies the capture state, which announces";
    EXPECT_EQ(transportLinks.calls[0].what, "enter");
    EXPECT_EQ(transportLinks.calls[0].channel, "kivo-transport/acme");
    EXPECT_EQ(transportLinks.calls[0].data["state"], "idle");
    transportLinks.answer();

    controller->toggleStreaming();
    ASSERT_EQ(transportLinks.names(), (std::vector<std::string>{"enter", "update"}));
    const json& live = transportLinks.calls.back().data;
    EXPECT_EQ(live["state"], "live");
    EXPECT_EQ(live["transportPath"], "acme/shared-7");
    EXPECT_EQ(live["transportActive"], true);
    EXPECT_EQ(live["playbackURL"], "https://" + AblyConfiguration::playbackHost() + "/acme/shared-7/whep");
    EXPECT_EQ(live["controlRoom"], "acme/cam-a");
    EXPECT_EQ(live["controlSessionID"], controller->lease().sessionID());
    EXPECT_EQ(live["controlClientID"], controller->clientId());
    transportLinks.answer();

    controller->toggleStreaming(); // ends the shared session
    ASSERT_EQ(transportLinks.names().back(), "update");
    EXPECT_EQ(transportLinks.calls.back().data["state"], "idle");
    EXPECT_FALSE(transportLinks.calls.back().data.contains("playbackURL"));
    transportLinks.answer();

    controller->disconnect();
    EXPECT_EQ(transportLinks.names().back(), "close+leave");
    EXPECT_FALSE(controller->transportPresence().hasClient());
}

TEST_F(CameraAblyControllerIntegration, StateIsPublishedAgainAfterTheChannelReattaches)
{
    Peer& viewer = peer("viewer-1");
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return viewer.named("camera:state").size() == 1; }));
    server.dropConnections(controller->clientId());
    ASSERT_TRUE(waitFor([&] { return !controller->hasAttachedChannel(); }));
    // Whatever was published up to the loss carries a time no later than this.
    const std::int64_t lost = nowMillis();
    ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel(); }));
    ASSERT_TRUE(waitFor([&] {
        const auto states = viewer.named("camera:state");
        return states.back()["ts"].get<std::int64_t>() > lost;
    })) << "the unchanged state goes out again once the channel is back";
}

TEST_F(CameraAblyControllerIntegration, StartWithNowhereToPublishIsRefused)
{
    // No room joined: the key would be "publish:kivo-camera//live".
    controller->toggleStreaming();
    EXPECT_FALSE(capture->state.isStreaming);
    ASSERT_TRUE(controller->streamStartError());
    EXPECT_TRUE(capture->streamKeys.empty());

    // A shared session whose stream id is empty: the key would be the bare "publish:".
    controller->setRedeemedStreamId(std::string());
    controller->toggleStreaming();
    EXPECT_FALSE(capture->state.isStreaming);
    EXPECT_TRUE(controller->streamStartError());

    controller->setRedeemedStreamId(std::string("acme/cam-a/live"));
    controller->toggleStreaming();
    EXPECT_TRUE(capture->state.isStreaming);
    EXPECT_FALSE(controller->streamStartError());
    EXPECT_EQ(capture->streamKeys, (std::vector<std::string>{"publish:acme/cam-a/live"}));
}

// The studio's roster and a viewer holding the device code: the roster request is answered,
// and while the shared session streams the watch presence names the path actually published.
TEST_F(CameraAblyControllerIntegration, StudioRosterAndWatchPresence)
{
    Peer& studio = peer("studio-desk", "kivo:studio:acme");
    Peer& watcher = peer("viewer-9", "kivo:watch:" + controller->devicePin());
    controller->updateSharedSession(std::string("acme/shared-7"), true);
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return !studio.named("studio:cameraConnected").empty(); }));
    const std::size_t states = studio.named("studio:cameraState").size();
    ASSERT_GE(states, 1u);
    EXPECT_EQ(studio.named("studio:cameraState").back()["slot"], "shared-7");
    studio.channel->publish("studio:requestRoster", json::object());
    ASSERT_TRUE(waitFor([&] { return studio.named("studio:cameraState").size() > states; }));

    const auto members = [&] {
        std::optional<std::vector<ably::PresenceMessage>> got;
        watcher.channel->presence().get(
            [&](const std::vector<ably::PresenceMessage>& m, const std::optional<Error>&) { got = m; });
        EXPECT_TRUE(waitFor([&] { return got.has_value(); }));
        return got.value_or(std::vector<ably::PresenceMessage>{});
    };
    ASSERT_TRUE(waitFor([&] { return controller->hasAttachedChannel(); }));
    controller->toggleStreaming();
    ASSERT_TRUE(controller->hasEnteredWatchPresence());
    std::vector<ably::PresenceMessage> present;
    ASSERT_TRUE(waitFor([&] { return (present = members()).size() == 1; }));
    const json& data = present[0].data;
    EXPECT_EQ(data["streamPath"], "acme/shared-7") << "not kivo-camera/acme/cam-a/live";
    EXPECT_EQ(data["code"], controller->devicePin());
    EXPECT_EQ(data["room"], "acme/cam-a");
    EXPECT_EQ(data["camera"], "cam-a");
    EXPECT_EQ(data["streaming"], true);

    controller->toggleStreaming(); // ends the shared session
    EXPECT_EQ(controller->sharingState(), CameraSharingState::ending);
    ASSERT_TRUE(waitFor([&] { return members().empty(); }));
}

// Every "camera:state" the camera channel gets goes to the studio's roster as well: ten forced
// publishes bring ten copies, far more than the roster's 4 s heartbeat sends in the wait, and
// each copy carries what the camera channel's state said, under the camera's identity.
TEST_F(CameraAblyControllerIntegration, EveryStatePublishReachesTheStudio)
{
    Peer& studio = peer("studio-desk", "kivo:studio:acme");
    Peer& viewer = peer("viewer-1");
    controller->connect("acme/cam-a");
    ASSERT_TRUE(waitFor([&] { return !viewer.named("camera:state").empty() && !studio.named("studio:cameraConnected").empty(); }));
    capture->state.isRecording = true;
    controller->applyCaptureState(capture->state);
    const std::size_t cameraBefore = viewer.named("camera:state").size();
    const std::size_t studioBefore = studio.named("studio:cameraState").size();
    for (int i = 0; i < 10; ++i) controller->publishCameraState(true);
    ASSERT_TRUE(waitFor([&] { return viewer.named("camera:state").size() >= cameraBefore + 10; }));
    ASSERT_TRUE(waitFor([&] { return studio.named("studio:cameraState").size() >= studioBefore + 10; }))
        << "the studio missed state publishes";
    const json copy = studio.named("studio:cameraState").back();
    EXPECT_EQ(copy["isRecording"], true);
    EXPECT_EQ(copy["room"], "acme/cam-a");
    EXPECT_EQ(copy["cameraKey"], "cam-a");
    EXPECT_EQ(copy["cameraOnline"], true);
}

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether `clientId` entered presence with `key` = `value`, as seen by its presence events.
bool entered(const std::vector<ably::PresenceMessage>& seen, const std::string& clientId, const char* key,
             const json& value)
{
    for (const auto& m : seen)
        if (m.clientId == clientId && m.data.is_object() && m.data.contains(key) && m.data[key] == value) return true;
    return false;
}

// The controller's own open voice admits a viewer into the room of its share code, and ends
// the line and says it is off when the shared session stops.
TEST_F(CameraAblyControllerIntegration, OpenVoiceLivesWithTheSharedSession)
{
    ASSERT_TRUE(controller->voice());
    Peer& viewer = peer("viewer-1");
    connectShared();
    const std::string request = "11111111-1111-4111-8111-111111111111";
    viewer.channel->publish("camera:voice", {{"action", "join"}, {"request", request}, {"name", "Ann"},
                                             {"ts", nowSeconds()}});
    ASSERT_TRUE(waitFor([&] { return answer(viewer, "camera:voice", "grant", "viewer-1") != nullptr; }));
    EXPECT_EQ((*answer(viewer, "camera:voice", "grant", "viewer-1"))["room"], "camera-return-123456");
    EXPECT_EQ(controller->voice()->lineCount(), 1u);

    controller->stopStreaming();
    EXPECT_EQ(controller->voice()->lineCount(), 0u) << "the end of the shared session ends every line";
    EXPECT_FALSE(controller->voice()->enabled());
    ASSERT_TRUE(waitFor([&] {
        const auto messages = viewer.named("camera:voice");
        return !messages.empty() && messages.back().value("action", "") == "status" &&
               messages.back().value("enabled", true) == false;
    }));
}

// A viewer whose connection the service could not resume comes back on a new one and asks for
// its voice line again: it is answered as soon as the old connection is known gone (its
// presence left, or its line missed two heartbeats), not left unanswered until the old line
// times out.
TEST_F(CameraAblyControllerIntegration, AViewerBackOnANewConnectionGetsItsVoiceLine)
{
    struct Case {
        const char* viewer;
        bool forgetOldConnection; // the service drops it (and its presence); else it falls silent
    };
    connectShared();
    for (const Case c : {Case{"viewer-1", true}, Case{"viewer-2", false}}) {
        SCOPED_TRACE(c.forgetOldConnection ? "its presence left" : "its line fell silent");
        Peer& before = peer(c.viewer);
        before.channel->presence().enter(json{{"role", "viewer"}, {"name", "Ann"}});
        const std::string first = c.forgetOldConnection ? "11111111-1111-4111-8111-111111111111"
                                                        : "33333333-3333-4333-8333-333333333333";
        const std::string second = c.forgetOldConnection ? "22222222-2222-4222-8222-222222222222"
                                                         : "44444444-4444-4444-8444-444444444444";
        before.channel->publish("camera:voice", {{"action", "join"}, {"request", first}, {"name", "Ann"}, {"ts", nowSeconds()}});
        ASSERT_TRUE(waitFor([&] { return answer(before, "camera:voice", "grant", c.viewer) != nullptr; }));
        const std::string oldConnection = before.client->connection().id();
        ASSERT_EQ(controller->voice()->line(c.viewer)->connection, oldConnection);

        if (c.forgetOldConnection) server.forgetConnections(c.viewer);
        Peer& after = peer(c.viewer); // the same client id on a new connection
        after.channel->publish("camera:voice", {{"action", "join"}, {"request", second}, {"name", "Ann"}, {"ts", nowSeconds()}});
        ASSERT_TRUE(waitFor([&] {
            for (const auto& m : after.named("camera:voice"))
                if (m.value("action", "") == "grant" && m.value("request", "") == second) return true;
            return false;
        })) << "the request from the new connection was not answered";
        ASSERT_TRUE(controller->voice()->line(c.viewer));
        EXPECT_EQ(controller->voice()->line(c.viewer)->connection, after.client->connection().id());
        EXPECT_NE(controller->voice()->line(c.viewer)->connection, oldConnection);
    }
}

// The call's lobby opens beside the camera's own presence, a guest on a client of its own
// asks to join, the host accepts, the call's media reads the guest's stream under the request
// id and takes the microphone off the stream; the guest leaves, the media goes; disconnecting
// closes the lobby.
TEST_F(CameraAblyControllerIntegration, TwoWayCallLobbyAndMediaOnTheCameraChannel)
{
    Peer& guestPeer = peer("guest-1");
    std::vector<ably::PresenceMessage> seen;
    guestPeer.channel->presence().subscribe([&](const ably::PresenceMessage& m) { seen.push_back(m); });
    connectShared();
    ASSERT_TRUE(waitFor([&] { return call->lobby(); }));
    call->setJoinsAllowed(true); // what the camera screen does while streaming
    EXPECT_EQ(call->configuration()->hostRoom, "acme/cam-a");
    EXPECT_EQ(call->configuration()->hostCode, "123456");

    // The camera stays findable by its own presence; the lobby is a member of its own.
    ASSERT_TRUE(waitFor([&] {
        return entered(seen, controller->clientId(), "role", "camera") &&
               entered(seen, controller->callClientId(), "host", true);
    }));

    auto guest = TwoWayCamera::create();
    guest->open(std::make_shared<AblyMessagingChannel>(guestPeer.channel), "guest-1",
                TwoWayConfiguration{"123456", "acme/cam-a", false, true, true, false}, "");
    ASSERT_TRUE(waitFor([&] { return guest->canRequestJoin; }));
    guest->requestJoin(true, "Ann");
    ASSERT_TRUE(waitFor([&] { return call->pendingJoin.has_value(); }));
    EXPECT_EQ(call->pendingJoin->sender, "guest-1");
    const std::string requestID = call->pendingJoin->id;
    ASSERT_TRUE(call->acceptJoin());
    ASSERT_TRUE(call->beginCall());
    ASSERT_TRUE(waitFor([&] { return guest->callActive(); }));
    // The call audio opens off the main thread; the guest's player comes with its answer.
    ASSERT_TRUE(waitFor([&] { return call->player() != nullptr; }));
    EXPECT_EQ(guestPaths, std::vector<std::string>{"conversation/" + requestID});
    EXPECT_TRUE(call->player());
    EXPECT_TRUE(controller->callMedia()->audio());
    EXPECT_EQ(capture->duplexInput, std::vector<bool>{true});

    guest->publishLeft();
    ASSERT_TRUE(waitFor([&] { return !call->callActive(); }));
    EXPECT_FALSE(controller->callMedia()->audio());
    EXPECT_EQ(capture->duplexInput, (std::vector<bool>{true, false}));
    EXPECT_TRUE(call->lobby()) << "the lobby stays open for the next guest";

    controller->disconnect();
    EXPECT_FALSE(call->lobby());
    EXPECT_TRUE(controller->callClientId().empty());
    guest->leave();
}

// The camera screen's going away leaves the call; its coming back opens the lobby again.
TEST_F(CameraAblyControllerIntegration, TheLobbyReopensWhenTheCameraScreenComesBack)
{
    connectShared();
    ASSERT_TRUE(waitFor([&] { return call->lobby(); }));
    call->leave();
    EXPECT_FALSE(call->lobby());
    controller->syncCaptureContext();
    ASSERT_TRUE(waitFor([&] { return call->lobby(); }));

    // Without a shared session there is no lobby.
    controller->updateSharedSession(std::nullopt, false);
    EXPECT_FALSE(call->lobby());
    controller->syncCaptureContext();
    EXPECT_FALSE(call->lobby());
}

} // namespace
} // namespace velmora
