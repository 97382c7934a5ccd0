// Talkback signalling with the official JavaScript client as viewers and an operator on the
// messaging stand-in: the camera (our client, through the app's channel adapter) grants one
// speaker at a time, gives a producer turn only to the operator lease's holder on its own
// connection, ends turns on the deadlines of an injected clock, and the capture fan-out holds
// the microphone while a turn plays on loudspeakers. The two-way call with a JavaScript guest
// runs on the same stand-in.
#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TalkbackReceiver.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/ably/ScriptedPeerTest.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/TalkbackReceivers.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using testing::AblyJsScript;
using testing::QtTestLoop;
using testing::ScriptedPeerTest;

const std::string channelName = "kivo:camera:talkback-test";

class TalkbackMessagingTest : public ScriptedPeerTest {
protected:
    TalkbackMessagingTest() : ScriptedPeerTest(channelName) {}
    void SetUp() override
    {
        ScriptedPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        realtime_ = std::make_unique<ably::Realtime>(server_.clientOptions("camera-1"));
        channel_ = realtime_->channel(channelName);
        channel_->presence().enter(json{{"role", "camera"}});
        ASSERT_TRUE(waitFor([&] { return channel_->state() == ably::Channel::State::attached; }));
        clock_.setWallNow(std::chrono::system_clock::now());
    }

    // The talkback message of `action` addressed to `to` that `script` received, if any.
    static const json* talkback(const AblyJsScript& script, const std::string& action, const std::string& to)
    {
        return script.find([&](const json& e) {
            return e.value("event", "") == "message" && e.value("name", "") == "camera:talkback" &&
                   dataOf(e).value("action", "") == action && dataOf(e).value("to", "") == to;
        });
    }
    void advance(double s)
    {
        for (double done = 0; done < s - 1e-9; done += 0.5) {
            clock_.advance(seconds(0.5));
            QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(1));
            MainQueue::drain();
        }
    }

    // The camera's surroundings: turns play into a stand-in output on `headphones` or not.
    TalkbackController::Environment environment(bool headphones)
    {
        TalkbackController::Environment env;
        env.isHeadphoneRoute = [headphones] { return headphones; };
        env.makeReceiver = [this](const std::string& path) {
            return receivers_.track(test::fakeTalkbackReceiver(path, node_, route_));
        };
        return env;
    }

    std::unique_ptr<ably::Realtime> realtime_;
    std::shared_ptr<ably::Channel> channel_;
    TestClock clock_;
    std::shared_ptr<test::FakePlayerNode::Shared> node_ = std::make_shared<test::FakePlayerNode::Shared>();
    std::shared_ptr<test::FakeRouteMonitor::Shared> route_ = std::make_shared<test::FakeRouteMonitor::Shared>();
    test::TalkbackReceiverTracker receivers_;
};

TEST_F(TalkbackMessagingTest, OneSpeakerAtATimeAndProducerTurnsOnlyForTheLeaseHolder)
{
    auto viewerA = peer("viewer-a", {{"role", "viewer"}});
    auto viewerB = peer("viewer-b", {{"role", "viewer"}});
    auto impostor = peer("viewer-c", {{"role", "viewer"}});
    auto operatorPeer = peer("operator", {{"role", "operator"}});
    const std::string operatorConnection = operatorPeer->find(isEvent("ready"))->value("connectionId", "");
    ASSERT_FALSE(operatorConnection.empty());
    // The requests carry the wall time they are sent at and the camera ignores stale ones:
    // starting four clients on a busy machine can take longer than that allows.
    clock_.setWallNow(std::chrono::system_clock::now());

    TalkbackController::Environment env = environment(false);
    env.isLeaseHolder = [&](const std::string& client, const std::string& connection) {
        return client == "operator" && connection == operatorConnection;
    };
    auto controller = TalkbackController::create(TalkbackController::Role::source, env, clock_);
    auto fanOut = CameraCaptureCoordinator::make();
    controller->onMicrophoneSuppression = [fanOut](bool held) { fanOut->setTalkbackMicrophoneHeld(held); };
    controller->attach(std::make_shared<AblyMessagingChannel>(channel_), "camera-1");

    const auto request = [](AblyJsScript& script, const std::string& id, const char* role) {
        script.send({{"publish", "camera:talkback"}, {"data", {{"action", "request"}, {"request", id}, {"role", role}, {"name", "JS"}}}});
    };
    const std::string idA = "aaaaaaaa-1111-4111-8111-111111111111";
    request(*viewerA, idA, "viewer");
    ASSERT_TRUE(waitFor([&] { return talkback(*viewerA, "grant", "viewer-a") != nullptr; }));
    EXPECT_TRUE(fanOut->outgoingAudioMuted()) << "the microphone is held while a turn plays on loudspeakers";
    const std::string turnA = (*talkback(*viewerA, "grant", "viewer-a"))["data"]["turn"];

    request(*viewerB, "bbbbbbbb-1111-4111-8111-111111111111", "viewer");
    ASSERT_TRUE(waitFor([&] { return talkback(*viewerB, "denied", "viewer-b") != nullptr; }));
    request(*impostor, "cccccccc-1111-4111-8111-111111111111", "producer");
    ASSERT_TRUE(waitFor([&] { return talkback(*impostor, "denied", "viewer-c") != nullptr; }));
    EXPECT_EQ(controller->holder(), "viewer-a");

    request(*operatorPeer, "dddddddd-1111-4111-8111-111111111111", "producer");
    ASSERT_TRUE(waitFor([&] { return talkback(*operatorPeer, "grant", "operator") != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return talkback(*viewerA, "ended", "viewer-a") != nullptr; }));
    EXPECT_EQ((*talkback(*viewerA, "ended", "viewer-a"))["data"]["turn"], turnA);
    EXPECT_TRUE(controller->producerTurn());

    // The producer sends no heartbeat: 3 s on the injected clock end its turn and free the microphone.
    advance(3.5);
    ASSERT_TRUE(waitFor([&] { return talkback(*operatorPeer, "ended", "operator") != nullptr; }));
    EXPECT_FALSE(fanOut->outgoingAudioMuted());
    controller->detach();
    EXPECT_TRUE(receivers_.ended());
}

// The official JavaScript client as an impostor with the messaging key: a second client under
// the turn holder's own client id sends the holder's "release" (its request and turn ids were
// in the grant, which every member received) and heartbeats; the camera keeps the turn for its
// holder's connection, which alone ends it.
TEST_F(TalkbackMessagingTest, AReleaseFromAnotherConnectionUnderTheHoldersIdEndsNothing)
{
    auto holder = peer("viewer-a", {{"role", "viewer"}});
    auto impostor = peer("viewer-a", {{"role", "viewer"}});
    clock_.setWallNow(std::chrono::system_clock::now());
    auto controller = TalkbackController::create(TalkbackController::Role::source, environment(true), clock_);
    controller->attach(std::make_shared<AblyMessagingChannel>(channel_), "camera-1");

    const std::string id = "aaaaaaaa-2222-4222-8222-222222222222";
    holder->send({{"publish", "camera:talkback"}, {"data", {{"action", "request"}, {"request", id}, {"role", "viewer"}, {"name", "JS"}}}});
    ASSERT_TRUE(waitFor([&] { return talkback(*holder, "grant", "viewer-a") != nullptr; }));
    const std::string turn = (*talkback(*holder, "grant", "viewer-a"))["data"]["turn"];
    ASSERT_TRUE(waitFor([&] { return talkback(*impostor, "grant", "viewer-a") != nullptr; })) << "the grant reached every member";

    impostor->send({{"publish", "camera:talkback"}, {"data", {{"action", "release"}, {"request", id}, {"turn", turn}}}});
    ASSERT_TRUE(waitFor([&] { return impostor->find(isEvent("published")) != nullptr; }));
    // The holder asks for the status after the impostor's release was taken: the camera's answer
    // comes once it has handled that release.
    const auto statuses = [&] {
        int n = 0;
        for (const auto& e : holder->events)
            n += e.value("event", "") == "message" && dataOf(e).value("action", "") == "status" ? 1 : 0;
        return n;
    };
    const int before = statuses();
    holder->send({{"publish", "camera:talkback"}, {"data", {{"action", "statusRequest"}}}});
    ASSERT_TRUE(waitFor([&] { return statuses() > before; }));
    EXPECT_EQ(controller->holder(), "viewer-a") << "the impostor's release ended nothing";
    EXPECT_FALSE(talkback(*holder, "ended", "viewer-a"));

    holder->send({{"publish", "camera:talkback"}, {"data", {{"action", "release"}, {"request", id}, {"turn", turn}}}});
    ASSERT_TRUE(waitFor([&] { return !controller->holder(); })) << "the holder's own release ends it";
    controller->detach();
    EXPECT_TRUE(receivers_.ended());
    for (auto* script : {holder.get(), impostor.get()}) script->send({{"bye", true}});
    EXPECT_TRUE(waitFor([&] { return holder->finished() && impostor->finished(); }));
}

// The JavaScript client as the guest of a call hosted by ours: lobby presence, join request,
// acceptance, a chat line each way, and the guest leaving.
TEST_F(TalkbackMessagingTest, TwoWayCallWithAJavaScriptGuest)
{
    auto host = TwoWayCamera::create(clock_);
    host->open(std::make_shared<AblyMessagingChannel>(channel_), "camera-1", {"123456", "room-1", true, false, true, false},
               "123456");
    host->setJoinsAllowed(true);
    auto guest = peer("guest-js", {{"experiment", "conversation-lobby"}, {"host", false}});
    // The guest sees the host's lobby.
    ASSERT_TRUE(waitFor([&] {
        return guest->find([](const json& e) {
            return e.value("event", "") == "presence" && e.value("clientId", "") == "camera-1" &&
                   dataOf(e).value("allowsJoin", false);
        });
    }));
    const json request = {{"v", 1}, {"action", "request"}, {"id", "join-1"}, {"from", "guest-js"}, {"to", ""},
                          {"name", "JS Guest"}, {"camera", true}, {"code", "123456"}};
    guest->send({{"publish", "camera:conversation"}, {"data", request}});
    ASSERT_TRUE(waitFor([&] { return host->pendingJoin.has_value(); }));
    EXPECT_EQ(host->pendingJoin->sender, "guest-js");
    EXPECT_EQ(host->pendingJoin->name, "JS Guest");
    ASSERT_TRUE(host->acceptJoin());
    ASSERT_TRUE(host->beginCall());
    ASSERT_TRUE(waitFor([&] {
        return guest->find([](const json& e) {
            return e.value("name", "") == "camera:conversation" && dataOf(e).value("action", "") == "accepted" &&
                   dataOf(e).value("to", "") == "guest-js";
        });
    }));

    std::vector<json> heard;
    host->onConversationMessage = [&](const json& line) { heard.push_back(line); };
    guest->send({{"publish", "camera:viewerMessage"},
                 {"data", {{"id", "m1"}, {"room", "room-1"}, {"name", "JS Guest"}, {"initial", "J"}, {"message", "hello"}, {"ts", 1}}}});
    ASSERT_TRUE(waitFor([&] { return !heard.empty(); }));
    EXPECT_EQ(heard[0]["message"], "hello");
    host->sendMessage(std::string(2500, 'x'), "Host");
    ASSERT_TRUE(waitFor([&] {
        return guest->find([](const json& e) {
            return e.value("name", "") == "camera:viewerMessage" && dataOf(e).value("name", "") == "Host";
        });
    }));
    const json* line = guest->find([](const json& e) { return e.value("name", "") == "camera:viewerMessage" && dataOf(e).value("name", "") == "Host"; });
    EXPECT_EQ((*line)["data"]["message"].get<std::string>().size(), 2000u);

    bool peerLeft = false;
    auto peerLeftSub = host->onPeerLeft.subscribe([&] { peerLeft = true; });
    guest->send({{"publish", "camera:conversation"},
                 {"data", {{"v", 1}, {"action", "left"}, {"id", "l1"}, {"from", "guest-js"}, {"to", "camera-1"}, {"code", "123456"}}}});
    ASSERT_TRUE(waitFor([&] { return peerLeft; }));
    EXPECT_FALSE(host->callActive());
    host->leave();
    guest->send({{"bye", true}});
    EXPECT_TRUE(waitFor([&] { return guest->finished(); }));
}

} // namespace
} // namespace velmora
