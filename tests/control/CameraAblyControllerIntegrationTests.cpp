// The camera's messaging session against the messaging stand-in on loopback, with our own
// client as the operator, a second client claiming the operator's client id, and a viewer.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/media/SRTContribution.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCaptureContext.h"
#include "tests/support/qt/QtTestLoop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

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

// A peer on the camera channel that keeps every message it receives.
struct Peer {
    Peer(AblyStandIn& server, const std::string& clientId, const std::string& channelName)
    {
        ably::ClientOptions o;
        o.key = AblyStandIn::testKey;
        o.clientId = clientId;
        o.endpoint = server.endpoint();
        client = std::make_unique<ably::Realtime>(o);
        channel = client->channel(channelName);
        channel->subscribe([this](const ably::Message& m) { received.push_back(m); });
    }
    std::vector<json> named(const std::string& name) const
    {
        std::vector<json> out;
        for (const auto& m : received)
            if (m.name == name) out.push_back(m.data);
        return out;
    }
    bool attached() const { return channel->state() == ably::Channel::State::attached; }
    std::unique_ptr<ably::Realtime> client;
    std::shared_ptr<ably::Channel> channel;
    std::vector<ably::Message> received;
};

class CameraAblyControllerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        QtTestLoop::install();
        ASSERT_TRUE(server.start());
        CameraAblyController::Dependencies d;
        d.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
        d.capture = capture;
        d.defaults = &defaults;
        d.adjustClientOptions = [this](ably::ClientOptions& o) {
            o.key = AblyStandIn::testKey;
            o.endpoint = server.endpoint();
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
    json command(const std::string& type) const
    {
        return {{"type", type}, {"requestID", "req-1"}, {"sessionID", controller->lease().sessionID()},
                {"ts", nowMillis()}};
    }

    AblyStandIn server;
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    std::unique_ptr<CameraAblyController> controller;
    std::vector<std::unique_ptr<Peer>> peers;
};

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

} // namespace
} // namespace velmora
