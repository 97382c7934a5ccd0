// The two-way call with the official JavaScript messaging client on the messaging stand-in,
// beside the accepted call of the talkback tests: a declined request and a withdrawn one, the
// guest's 30 s join timeout on an injected clock (the JavaScript client as a host that never
// answers sees the request and then its "cancel"), chat lines cut to their limits on the way
// out, and the teardown the other side sees ("left", then the host's presence leaving).
#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/ably/ScriptedPeerTest.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora {
namespace {

using nlohmann::json;
using testing::AblyJsScript;
using testing::QtTestLoop;
using testing::ScriptedPeerTest;

const std::string callChannelName = "kivo:camera:call-test";

class TwoWayCallMessagingTest : public ScriptedPeerTest {
protected:
    TwoWayCallMessagingTest() : ScriptedPeerTest(callChannelName) {}
    void SetUp() override
    {
        ScriptedPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        clock_.setWallNow(std::chrono::system_clock::now());
    }
    void TearDown() override
    {
        for (auto& call : calls_) call->leave();
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(50));
        MainQueue::drain();
    }

    // One of our calls on its own connection, open on the channel once it is attached.
    std::shared_ptr<TwoWayCamera> ourCall(const std::string& clientId, const TwoWayConfiguration& configuration)
    {
        auto realtime = std::make_shared<ably::Realtime>(server_.clientOptions(clientId));
        std::shared_ptr<ably::Channel> channel = realtime->channel(callChannelName);
        channel->attach();
        EXPECT_TRUE(waitFor([&] { return channel->state() == ably::Channel::State::attached; }));
        auto call = TwoWayCamera::create(clock_);
        call->open(std::make_shared<AblyMessagingChannel>(channel), clientId, configuration, configuration.hostCode,
                   [realtime] { realtime->close(); });
        calls_.push_back(call);
        connections_[call.get()] = realtime->connection().id();
        return call;
    }
    // The camera itself on a connection of its own: its presence names the connection of its
    // call's lobby, as the app's camera does.
    std::shared_ptr<ably::Realtime> ourCamera(const std::string& clientId, const std::string& callConnection)
    {
        auto realtime = std::make_shared<ably::Realtime>(server_.clientOptions(clientId));
        std::shared_ptr<ably::Channel> channel = realtime->channel(callChannelName);
        channel->attach();
        EXPECT_TRUE(waitFor([&] { return channel->state() == ably::Channel::State::attached; }));
        channel->presence().enter({{"role", "camera"}, {"sessionID", "s-1"}, {"callConnection", callConnection}});
        return realtime;
    }
    json conversationLine(const std::string& action, const std::string& id, const std::string& from,
                          const std::string& to) const
    {
        const double now = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
        return {{"v", 1}, {"action", action}, {"id", id}, {"from", from}, {"to", to}, {"code", "123456"}, {"ts", now}};
    }

    // The message `name` with "action" `action` (any when empty) that `script` received.
    static const json* received(const AblyJsScript& script, const std::string& name, const std::string& action = "")
    {
        return script.find([&](const json& e) {
            return e.value("event", "") == "message" && e.value("name", "") == name &&
                   (action.empty() || dataOf(e).value("action", "") == action);
        });
    }
    // Stamped with the call's clock: the call drops lines more than 10 s off its own time, and
    // the injected clock stands still while a busy machine starts the JavaScript peers.
    json joinRequest(const std::string& id) const
    {
        const double now = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
        return {{"v", 1}, {"action", "request"}, {"id", id}, {"from", "guest-js"}, {"to", ""},
                {"name", "JS Guest"}, {"camera", false}, {"code", "123456"}, {"ts", now}};
    }
    // A host whose lobby the JavaScript guest has seen open.
    std::shared_ptr<TwoWayCamera> openLobby(AblyJsScript*& guestOut)
    {
        auto host = ourCall("camera-1-call", {"123456", "room-1", true, true, true, false});
        host->setJoinsAllowed(true);
        guest_ = peer("guest-js", {{"experiment", "conversation-lobby"}, {"host", false}});
        EXPECT_TRUE(waitFor([&] {
            return guest_->find([](const json& e) {
                return e.value("event", "") == "presence" && e.value("clientId", "") == "camera-1-call" &&
                       dataOf(e).value("allowsJoin", false);
            });
        }));
        guestOut = guest_.get();
        return host;
    }

    TestClock clock_;
    std::vector<std::shared_ptr<TwoWayCamera>> calls_;
    std::map<const TwoWayCamera*, std::string> connections_; // each call's connection id
    std::unique_ptr<AblyJsScript> guest_;
};

TEST_F(TwoWayCallMessagingTest, TheHostDeclinesOneRequestAndDropsOneTheGuestWithdrew)
{
    AblyJsScript* guest = nullptr;
    auto host = openLobby(guest);
    ASSERT_TRUE(guest);

    guest->send({{"publish", "camera:conversation"}, {"data", joinRequest("join-1")}});
    ASSERT_TRUE(waitFor([&] { return host->pendingJoin.has_value(); }));
    host->declineJoin();
    ASSERT_TRUE(waitFor([&] { return received(*guest, "camera:conversation", "declined") != nullptr; }));
    const json declined = dataOf(*received(*guest, "camera:conversation", "declined"));
    EXPECT_EQ(declined.value("to", ""), "guest-js");
    EXPECT_EQ(declined.value("id", ""), "join-1");
    EXPECT_EQ(declined.value("from", ""), "camera-1-call");
    EXPECT_EQ(declined.value("v", 0), 1);
    EXPECT_FALSE(host->pendingJoin);

    // Asked again, then withdrawn before an answer (what a guest's 30 s timeout sends).
    guest->send({{"publish", "camera:conversation"}, {"data", joinRequest("join-2")}});
    ASSERT_TRUE(waitFor([&] { return host->pendingJoin && host->pendingJoin->id == "join-2"; }));
    json cancel = joinRequest("join-2");
    cancel["action"] = "cancel";
    guest->send({{"publish", "camera:conversation"}, {"data", cancel}});
    ASSERT_TRUE(waitFor([&] { return !host->pendingJoin.has_value(); }));
    EXPECT_FALSE(host->acceptJoin()) << "nothing is left to accept";
    guest->send({{"bye", true}});
    EXPECT_TRUE(waitFor([&] { return guest->finished(); }));
}

// The official JavaScript client as an impostor holding the messaging key: it enters presence
// as a host under the real host's own client id, after the camera named its lobby. The guest
// asks the real host only; the impostor sees the request (it is broadcast) and answers
// "accepted", which starts nothing; once the real host accepts, the impostor's "left" under
// the host's id ends nothing either.
TEST_F(TwoWayCallMessagingTest, AnImpostorHostCanNeitherAcceptNorEndTheCall)
{
    auto host = ourCall("camera-1-call", {"123456", "room-1", true, true, true, false});
    host->setJoinsAllowed(true);
    auto camera = ourCamera("camera-1", connections_[host.get()]);
    auto impostor = peer("camera-1-call", {{"experiment", "conversation-lobby"}, {"host", true}, {"allowsJoin", true},
                                           {"code", "123456"}, {"accepted", ""}, {"cameraOn", true}, {"micOn", true}});
    const json* ready = impostor->find(isEvent("ready"));
    ASSERT_TRUE(ready);
    const std::string impostorConnection = ready->value("connectionId", "");
    ASSERT_FALSE(impostorConnection.empty());

    auto guest = ourCall("guest-1-call", {"123456", "room-1", false, true, false, true});
    ASSERT_TRUE(waitFor([&] { return guest->canRequestJoin; }));
    EXPECT_EQ(guest->joinHostConnection(), connections_[host.get()]);
    EXPECT_NE(guest->joinHostConnection(), impostorConnection);
    guest->requestJoin(true, "Ann");
    const std::string id = guest->outgoingJoin()->id;
    ASSERT_TRUE(waitFor([&] { return received(*impostor, "camera:conversation", "request") != nullptr; }));
    impostor->send({{"publish", "camera:conversation"}, {"data", conversationLine("accepted", id, "camera-1-call", "guest-1-call")}});
    ASSERT_TRUE(waitFor([&] { return impostor->find(isEvent("published")) != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return host->pendingJoin.has_value(); }));
    EXPECT_FALSE(guest->callActive()) << "the impostor's acceptance started nothing";
    EXPECT_TRUE(guest->joinPending);

    ASSERT_TRUE(host->acceptJoin());
    ASSERT_TRUE(host->beginCall());
    ASSERT_TRUE(waitFor([&] { return guest->callActive(); }));
    // The impostor's "accepted" reached the guest before the host's: had it been believed,
    // the call would run with the impostor's connection and the host's answer be ignored.
    EXPECT_EQ(guest->peerConnection(), connections_[host.get()]);
    impostor->send({{"publish", "camera:conversation"}, {"data", conversationLine("left", "x1", "camera-1-call", "guest-1-call")}});
    const auto published = [&] {
        int n = 0;
        for (const auto& e : impostor->events) n += e.value("event", "") == "published" ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return published() == 2; }));
    // The service took the impostor's "left" before the host's line: the guest gets them in order.
    std::vector<json> heard;
    guest->onConversationMessage = [&](const json& line) { heard.push_back(line); };
    host->sendMessage("still here", "Host");
    ASSERT_TRUE(waitFor([&] { return !heard.empty(); }));
    EXPECT_TRUE(guest->callActive()) << "the impostor's \"left\" ended nothing";
    EXPECT_TRUE(host->callActive());

    host->publishLeft();
    ASSERT_TRUE(waitFor([&] { return !guest->callActive(); })) << "the host's own \"left\" ends it";
    impostor->send({{"bye", true}});
    EXPECT_TRUE(waitFor([&] { return impostor->finished(); }));
    camera->close();
}

TEST_F(TwoWayCallMessagingTest, AnUnansweredRequestIsWithdrawnAfterThirtySeconds)
{
    // The JavaScript client is a host whose lobby takes requests and never answers.
    auto jsHost = peer("host-js", {{"experiment", "conversation-lobby"}, {"host", true}, {"allowsJoin", true},
                                   {"code", "123456"}, {"accepted", ""}, {"cameraOn", true}, {"micOn", true}});
    auto guest = ourCall("guest-1-call", {"123456", "room-1", false, true, false, true});
    ASSERT_TRUE(waitFor([&] { return guest->canRequestJoin; }));
    guest->requestJoin(true, "Ann");
    ASSERT_TRUE(guest->joinPending);
    const std::string id = guest->outgoingJoin()->id;
    ASSERT_TRUE(waitFor([&] { return received(*jsHost, "camera:conversation", "request") != nullptr; }));
    const json request = dataOf(*received(*jsHost, "camera:conversation", "request"));
    EXPECT_EQ(request.value("id", ""), id);
    EXPECT_EQ(request.value("name", ""), "Ann");
    EXPECT_EQ(request.value("camera", false), true);

    // The main queue runs in Qt's loop here: let it run what the clock posted.
    clock_.advance(std::chrono::seconds(29));
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(guest->joinPending) << "still waiting at 29 s";
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return !guest->joinPending; }));
    EXPECT_EQ(guest->joinStatus, "No response yet. You can try again.");
    ASSERT_TRUE(waitFor([&] { return received(*jsHost, "camera:conversation", "cancel") != nullptr; }));
    EXPECT_EQ(dataOf(*received(*jsHost, "camera:conversation", "cancel")).value("id", ""), id);
    jsHost->send({{"bye", true}});
    EXPECT_TRUE(waitFor([&] { return jsHost->finished(); }));
}

TEST_F(TwoWayCallMessagingTest, ChatLinesKeepTheirLimitsAndTheGuestSeesTheTeardown)
{
    AblyJsScript* guest = nullptr;
    auto host = openLobby(guest);
    ASSERT_TRUE(guest);
    guest->send({{"publish", "camera:conversation"}, {"data", joinRequest("join-3")}});
    ASSERT_TRUE(waitFor([&] { return host->pendingJoin.has_value(); }));
    ASSERT_TRUE(host->acceptJoin());
    ASSERT_TRUE(host->beginCall());
    ASSERT_TRUE(waitFor([&] { return received(*guest, "camera:conversation", "accepted") != nullptr; }));
    // While the call runs, the lobby says so and takes no requests.
    ASSERT_TRUE(waitFor([&] {
        return guest->find([](const json& e) {
            return e.value("event", "") == "presence" && e.value("clientId", "") == "camera-1-call" &&
                   dataOf(e).value("experiment", "") == "duplex-v2" && !dataOf(e).value("allowsJoin", true);
        });
    }));

    host->sendMessage(" \n\t ", "Host");          // nothing to say: not sent
    host->sendMessage("hello", std::string(80, 'h')); // the name is cut to 60
    host->sendMessage(std::string(2500, 'x'), "Host"); // the text to 2000
    ASSERT_TRUE(waitFor([&] {
        int lines = 0;
        for (const auto& e : guest->events)
            if (e.value("name", "") == "camera:viewerMessage") ++lines;
        return lines >= 2;
    }));
    std::vector<json> lines;
    for (const auto& e : guest->events)
        if (e.value("name", "") == "camera:viewerMessage") lines.push_back(dataOf(e));
    ASSERT_EQ(lines.size(), 2u) << "the white-space line was not sent";
    EXPECT_EQ(lines[0].value("name", ""), std::string(60, 'h'));
    EXPECT_EQ(lines[0].value("initial", ""), "H");
    EXPECT_EQ(lines[0].value("room", ""), "room-1");
    EXPECT_EQ(lines[1].value("message", "").size(), 2000u);

    // The guest's lines arrive only from the guest and only for the call's room.
    std::vector<json> heard;
    host->onConversationMessage = [&](const json& line) { heard.push_back(line); };
    guest->send({{"publish", "camera:viewerMessage"},
                 {"data", {{"id", "m0"}, {"room", "other-room"}, {"name", "JS"}, {"initial", "J"}, {"message", "elsewhere"}, {"ts", 1}}}});
    guest->send({{"publish", "camera:viewerMessage"},
                 {"data", {{"id", "m1"}, {"room", "room-1"}, {"name", "JS"}, {"initial", "J"}, {"message", "hi"}, {"ts", 1}}}});
    ASSERT_TRUE(waitFor([&] { return !heard.empty(); }));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].value("message", ""), "hi");

    // The host ends the call, then leaves the lobby.
    host->publishLeft();
    ASSERT_TRUE(waitFor([&] { return received(*guest, "camera:conversation", "left") != nullptr; }));
    const json left = dataOf(*received(*guest, "camera:conversation", "left"));
    EXPECT_EQ(left.value("to", ""), "guest-js");
    EXPECT_EQ(left.value("code", ""), "123456");
    EXPECT_FALSE(host->callActive());
    host->leave();
    ASSERT_TRUE(waitFor([&] {
        return guest->find([](const json& e) {
            return e.value("event", "") == "presence" && e.value("clientId", "") == "camera-1-call" &&
                   e.value("action", "") == "leave";
        });
    }));
    guest->send({{"bye", true}});
    EXPECT_TRUE(waitFor([&] { return guest->finished(); }));
}

} // namespace
} // namespace velmora
