// The two-way call's model: the viewer's join request and its 30 s timeout on a test clock,
// the host's lobby (accept, decline), media switches, chat lines within their limits, the
// messages and presence each step sends, and a whole call between two of our clients.
#include "Velmora/calls/TwoWayCamera.h"

#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/calls/FakeMessagingChannel.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeMessagingChannel;

TwoWayConfiguration hostConfiguration() { return {"123456", "room-9", true, false, true, false}; }
TwoWayConfiguration guestConfiguration() { return {"123456", "room-9", false, true, false, true}; }

class TwoWayCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainQueue::drain();
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    }
    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }

    // A guest in a lobby whose host allows joins.
    std::shared_ptr<TwoWayCamera> guest()
    {
        auto camera = TwoWayCamera::create(clock);
        channel->members.emplace_back(std::string("host-1"), json{{"host", true}, {"allowsJoin", true}});
        camera->open(channel, "guest-1", guestConfiguration(), "");
        return camera;
    }
    std::vector<json> conversation() const { return channel->sent("camera:conversation"); }
    void advance(double s)
    {
        clock.advance(seconds(s));
        MainQueue::drain();
    }

    TestClock clock;
    std::shared_ptr<FakeMessagingChannel> channel = std::make_shared<FakeMessagingChannel>();
};

TEST_F(TwoWayCameraTest, JoinRequestCarriesTheCleanedName)
{
    struct Case {
        const char* name;
        std::string given;
        std::string sent;
    };
    const Case cases[] = {
        {"empty", "", "Viewer"},
        {"80 characters", std::string(80, 'a'), std::string(60, 'a')},
        {"line breaks", "Ann\nBell", "AnnBell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<FakeMessagingChannel>();
        auto camera = guest();
        ASSERT_TRUE(camera->canRequestJoin);
        camera->requestJoin(true, c.given);
        const auto sent = conversation();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["action"], "request");
        EXPECT_EQ(sent[0]["name"], c.sent);
        EXPECT_EQ(sent[0]["to"], "");
        EXPECT_EQ(sent[0]["from"], "guest-1");
        EXPECT_EQ(sent[0]["code"], "123456");
        EXPECT_EQ(sent[0]["v"], 1);
        EXPECT_EQ(sent[0]["camera"], true);
        EXPECT_EQ(camera->joinStatus, "Waiting for the creator…");
    }
}

// One request at a time; after a cancel a new request gets a new id and a fresh 30 s; the
// replaced request's timeout changes nothing; an unanswered request is withdrawn at 30 s.
TEST_F(TwoWayCameraTest, JoinTimeoutWithdrawsOnlyTheCurrentRequest)
{
    auto camera = guest();
    camera->requestJoin(false, "Ann");
    camera->requestJoin(false, "Ann");
    ASSERT_EQ(conversation().size(), 1u);
    const std::string first = conversation()[0]["id"];
    advance(20);
    camera->cancelJoin();
    EXPECT_EQ(conversation().back()["action"], "cancel");
    EXPECT_EQ(conversation().back()["id"], first);
    EXPECT_EQ(camera->joinStatus, "");
    camera->requestJoin(false, "Ann");
    const std::string second = conversation().back()["id"];
    EXPECT_NE(second, first);
    advance(15); // 35 s after the first request, 15 s after the second
    EXPECT_TRUE(camera->joinPending);
    advance(14.9);
    EXPECT_TRUE(camera->joinPending);
    advance(0.2);
    EXPECT_FALSE(camera->joinPending);
    EXPECT_EQ(conversation().back()["action"], "cancel");
    EXPECT_EQ(conversation().back()["id"], second);
    EXPECT_EQ(camera->joinStatus, "No response yet. You can try again.");

    // Without an attached channel or an open lobby nothing is sent.
    channel->attached = false;
    const auto before = conversation().size();
    camera->requestJoin(false, "Ann");
    EXPECT_EQ(conversation().size(), before);
}

// A request's id reaches every member, so anyone could answer it: "accepted" and "declined"
// count only from the host member asked (its client id and its connection). A spoofed
// "accepted" would otherwise start the viewer's call media and publish its camera.
TEST_F(TwoWayCameraTest, OnlyTheAskedHostAnswersARequest)
{
    struct Case {
        const char* name;
        std::string action;
        std::string sender;
        std::string connection;
        bool counts;
    };
    const Case cases[] = {
        {"accepted by another viewer", "accepted", "guest-2", "conn-7", false},
        {"accepted by the host's id on another connection", "accepted", "host-1", "conn-7", false},
        {"declined by another viewer", "declined", "guest-2", "conn-7", false},
        {"accepted by the host asked", "accepted", "host-1", "conn-h", true},
        {"declined by the host asked", "declined", "host-1", "conn-h", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<FakeMessagingChannel>();
        auto camera = TwoWayCamera::create(clock);
        channel->addMember("host-1", "conn-h", json{{"host", true}, {"allowsJoin", true}});
        camera->open(channel, "guest-1", guestConfiguration(), "");
        int started = 0;
        auto startedSub = camera->onCallStarted.subscribe([&](const ConversationJoinRequest&) { ++started; });
        std::optional<bool> approved;
        camera->onJoinApproved = [&](bool a) { approved = a; };
        camera->requestJoin(true, "Ann");
        const std::string id = conversation().back()["id"];
        channel->deliver("camera:conversation",
                         {{"v", 1}, {"action", c.action}, {"id", id}, {"from", "host-1"}, {"to", "guest-1"},
                          {"code", "123456"}, {"ts", now()}},
                         c.sender, c.connection);
        if (!c.counts) {
            EXPECT_TRUE(camera->joinPending);
            EXPECT_FALSE(camera->callActive());
            EXPECT_EQ(started, 0);
            EXPECT_FALSE(approved);
            continue;
        }
        EXPECT_FALSE(camera->joinPending);
        EXPECT_EQ(camera->callActive(), c.action == "accepted");
        EXPECT_EQ(started, c.action == "accepted" ? 1 : 0);
        EXPECT_EQ(approved, c.action == "accepted");
        if (c.action == "accepted") {
            EXPECT_EQ(camera->peerID(), "host-1");
        }
    }
}

// The host: a request fills pendingJoin (once), a decline answers the sender, an accept
// reserves the peer and refuses a second accept, the call's start tells the guest, and
// leaving the call returns the lobby.
TEST_F(TwoWayCameraTest, HostLobbyAcceptAndDecline)
{
    auto host = TwoWayCamera::create(clock);
    host->open(channel, "host-1", hostConfiguration(), "123456");
    const auto requestFrom = [&](const std::string& sender, const std::string& id) {
        channel->deliver("camera:conversation",
                         {{"v", 1}, {"action", "request"}, {"id", id}, {"from", sender}, {"to", ""}, {"name", "G"},
                          {"camera", true}, {"code", "123456"}, {"ts", now()}},
                         sender);
    };
    requestFrom("guest-1", "r1");
    EXPECT_FALSE(host->pendingJoin) << "joins are not allowed yet";
    channel->presenceChanges.clear();
    host->setJoinsAllowed(true);
    host->setJoinsAllowed(true);
    ASSERT_EQ(channel->presenceChanges.size(), 1u);
    EXPECT_EQ(channel->presenceChanges[0].second["allowsJoin"], true);

    requestFrom("guest-1", "r1");
    ASSERT_TRUE(host->pendingJoin);
    EXPECT_EQ(host->pendingJoin->sender, "guest-1");
    requestFrom("guest-2", "r2"); // one at a time
    EXPECT_EQ(host->pendingJoin->id, "r1");
    host->declineJoin();
    EXPECT_EQ(conversation().back()["action"], "declined");
    EXPECT_EQ(conversation().back()["to"], "guest-1");
    EXPECT_FALSE(host->pendingJoin);

    requestFrom("guest-2", "r2");
    const auto accepted = host->acceptJoin();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(host->reservedPeerID(), "guest-2");
    requestFrom("guest-3", "r3");
    EXPECT_FALSE(host->pendingJoin) << "no new request while one is being accepted";
    ASSERT_TRUE(host->beginCall());
    EXPECT_EQ(conversation().back()["action"], "accepted");
    EXPECT_EQ(conversation().back()["to"], "guest-2");
    EXPECT_EQ(host->lobbyPresenceData()["experiment"], "duplex-v2");
    EXPECT_EQ(host->lobbyPresenceData()["allowsJoin"], false);
    EXPECT_EQ(host->lobbyPresenceData()["accepted"], "guest-2");

    // During the call a pending request cannot be accepted.
    host->pendingJoin = ConversationJoinRequest{"r4", "guest-4", "H", false};
    EXPECT_FALSE(host->acceptJoin());
    EXPECT_TRUE(host->pendingJoin);

    host->publishLeft();
    const json left = conversation().back();
    EXPECT_EQ(left["action"], "left");
    EXPECT_EQ(left["to"], "guest-2");
    EXPECT_EQ(left["from"], "host-1");
    EXPECT_FALSE(host->callActive());
    EXPECT_FALSE(host->peerID());
    EXPECT_EQ(host->lobbyPresenceData()["experiment"], "conversation-lobby");
    EXPECT_EQ(channel->presenceChanges.back().second["experiment"], "conversation-lobby");
}

// Media switches and chat lines: toggles without a player do nothing, stopSpeaking always
// mutes; chat lines only in a call, trimmed, with the name cut to 60 and the text to 2000.
TEST_F(TwoWayCameraTest, MediaSwitchesAndChatLines)
{
    auto host = TwoWayCamera::create(clock);
    std::vector<bool> muted, cameras;
    auto mutedSub = host->setMicrophoneMuted.subscribe([&](bool m) { muted.push_back(m); });
    auto cameraSub = host->setCameraEnabled.subscribe([&](bool c) { cameras.push_back(c); });
    host->open(channel, "host-1", hostConfiguration(), "123456");
    host->toggleSpeaking();
    EXPECT_FALSE(host->speaking);
    EXPECT_TRUE(muted.empty());
    host->speaking = true;
    host->stopSpeaking();
    EXPECT_FALSE(host->speaking);
    EXPECT_EQ(muted, std::vector<bool>{true});
    host->toggleCamera();
    EXPECT_EQ(cameras, std::vector<bool>{false});
    EXPECT_EQ(channel->presenceChanges.back().second["cameraOn"], false);

    host->sendMessage("hello", "Host");
    EXPECT_TRUE(channel->sent("camera:viewerMessage").empty()) << "no chat outside a call";
    host->setJoinsAllowed(true);
    channel->deliver("camera:conversation",
                     {{"v", 1}, {"action", "request"}, {"id", "r"}, {"from", "g"}, {"to", ""}, {"name", "G"},
                      {"camera", false}, {"code", "123456"}, {"ts", now()}},
                     std::string("g"));
    host->acceptJoin();
    host->beginCall();

    struct Case {
        const char* name;
        std::string text;
        std::string sender;
        std::optional<std::size_t> sentLength;
    };
    const Case cases[] = {
        {"white space only", " \n\t ", "Host", std::nullopt},
        {"empty name", "hi", "  ", std::nullopt},
        {"3000 characters", std::string(3000, 'm'), "Host", 2000},
        {"trimmed", "  hi there \n", "  Zoë  ", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel->published.clear();
        host->sendMessage(c.text, c.sender);
        const auto sent = channel->sent("camera:viewerMessage");
        ASSERT_EQ(sent.size(), c.sentLength ? 1u : 0u);
        if (!c.sentLength) continue;
        EXPECT_EQ(sent[0]["message"].get<std::string>().size(), *c.sentLength);
        EXPECT_EQ(sent[0]["room"], "room-9");
        EXPECT_TRUE(sent[0]["ts"].is_number_integer());
    }
    EXPECT_EQ(channel->sent("camera:viewerMessage").back()["name"], "Zoë");
    EXPECT_EQ(channel->sent("camera:viewerMessage").back()["initial"], "Z");
    channel->published.clear();
    host->sendMessage("x", std::string(70, 'n'));
    EXPECT_EQ(channel->sent("camera:viewerMessage")[0]["name"], std::string(60, 'n'));
}

// leave() on a fresh object completes and logs the teardown; with a channel it leaves
// presence, drops the listeners, detaches and closes the client.
TEST_F(TwoWayCameraTest, LeaveTearsDownEverything)
{
    test::LogCapture logs;
    TwoWayCamera::create(clock)->leave();
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back().rfind("[Duplex] local teardown completed in ", 0), 0u);
    EXPECT_EQ(logs.lines().back().back(), 's');

    auto camera = guest();
    bool closed = false;
    camera->open(channel, "guest-1", guestConfiguration(), "", [&] { closed = true; });
    camera->requestJoin(false, "Ann");
    camera->leave();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(channel->detached);
    EXPECT_EQ(channel->subscriberCount(), 0u);
    EXPECT_EQ(channel->presenceChanges.back().first, "leave");
    EXPECT_EQ(conversation().back()["action"], "cancel");
    EXPECT_FALSE(camera->lobby());
    advance(31); // the withdrawn request's timeout never fires
    EXPECT_EQ(camera->joinStatus, "");
}

// Anyone with the messaging key may enter presence claiming to host the call, under any
// client id (the host's own included). The guest takes as host the member on the connection
// the camera's own presence names; until the camera names one, the first claim, and no later
// claim while that one is present. A request goes only to that host, so an impostor cannot
// accept it and have the guest's microphone and camera sent to a room it can read.
TEST_F(TwoWayCameraTest, TheHostIsTheMemberTheCameraNames)
{
    using Event = MessagingChannel::Member::Event;
    const json claim = {{"host", true}, {"allowsJoin", true}};
    const json camera = {{"role", "camera"}, {"sessionID", "s"}, {"callConnection", "conn-h"}};

    // No camera naming its lobby: the first claim stays.
    auto first = guest(); // host-1 on conn-1
    ASSERT_EQ(first->joinHostConnection(), "conn-1");
    channel->deliverPresence(Event::enter, std::string("host-1"), "conn-m", claim);
    EXPECT_EQ(first->joinHostConnection(), "conn-1") << "a second claim, same client id, is refused";
    channel->deliverPresence(Event::leave, std::string("host-1"), "conn-1", claim);
    EXPECT_FALSE(first->joinHostID()) << "the host left";
    EXPECT_FALSE(first->canRequestJoin);
    channel->deliverPresence(Event::update, std::string("host-1"), "conn-m", claim);
    EXPECT_EQ(first->joinHostConnection(), "conn-m") << "with none known, a claim is taken";
    first->leave();

    // The camera names conn-h: an impostor's claim, present before or after, is never taken.
    channel = std::make_shared<FakeMessagingChannel>();
    auto named = TwoWayCamera::create(clock);
    channel->addMember("camera-1", "conn-cam", camera);
    channel->addMember("host-1", "conn-h", claim);
    channel->addMember("mallory", "conn-m", claim);
    named->open(channel, "guest-1", guestConfiguration(), "");
    EXPECT_EQ(named->joinHostID(), "host-1");
    EXPECT_EQ(named->joinHostConnection(), "conn-h");
    channel->deliverPresence(Event::update, std::string("host-1"), "conn-m2", claim);
    EXPECT_EQ(named->joinHostConnection(), "conn-h");
    // Another member calling itself the camera cannot name another lobby.
    channel->deliverPresence(Event::enter, std::string("camera-1"), "conn-m3",
                             json{{"role", "camera"}, {"callConnection", "conn-m"}});
    EXPECT_EQ(named->joinHostConnection(), "conn-h");
    named->requestJoin(true, "Ann");
    const std::string id = conversation().back()["id"];
    channel->deliver("camera:conversation",
                     {{"v", 1}, {"action", "accepted"}, {"id", id}, {"from", "mallory"}, {"to", "guest-1"},
                      {"code", "123456"}, {"ts", now()}},
                     std::string("mallory"), "conn-m");
    EXPECT_FALSE(named->callActive()) << "the impostor cannot accept";
    named->leave();

    // The camera names its lobby after the claims came: the named one replaces the first.
    channel = std::make_shared<FakeMessagingChannel>();
    auto late = TwoWayCamera::create(clock);
    channel->addMember("mallory", "conn-m", claim);
    late->open(channel, "guest-1", guestConfiguration(), "");
    EXPECT_EQ(late->joinHostConnection(), "conn-m");
    channel->deliverPresence(Event::enter, std::string("host-1"), "conn-h", claim);
    channel->deliverPresence(Event::enter, std::string("camera-1"), "conn-cam", camera);
    EXPECT_EQ(late->joinHostConnection(), "conn-h");
    EXPECT_EQ(late->joinHostID(), "host-1");
    // A lobby opened again on a new connection: the camera names it, the old one is dropped.
    channel->deliverPresence(Event::update, std::string("camera-1"), "conn-cam",
                             json{{"role", "camera"}, {"callConnection", "conn-h2"}});
    EXPECT_FALSE(late->joinHostID()) << "the named lobby has not come yet";
    channel->deliverPresence(Event::enter, std::string("host-1"), "conn-h2", claim);
    EXPECT_EQ(late->joinHostConnection(), "conn-h2");
    late->leave();
}

// A request's id and the peer's client id reach every member (the request is broadcast), and
// anyone with the messaging key may claim a client id: the request's cancel, the call's
// "left", its chat lines and the peer's media switches count only from the connection of the
// member who asked (on the host) or who accepted (on the guest).
TEST_F(TwoWayCameraTest, OnlyThePeersConnectionSpeaksForTheCall)
{
    const auto conversationFrom = [&](FakeMessagingChannel& on, const std::string& action, const std::string& id,
                                      const std::string& from, const std::string& to, const std::string& connection) {
        on.deliver("camera:conversation",
                   {{"v", 1}, {"action", action}, {"id", id}, {"from", from}, {"to", to}, {"name", "G"},
                    {"camera", true}, {"code", "123456"}, {"ts", now()}},
                   from, connection);
    };
    const auto chatFrom = [&](FakeMessagingChannel& on, const std::string& from, const std::string& connection) {
        on.deliver("camera:viewerMessage", {{"room", "room-9"}, {"name", "G"}, {"message", "hi"}}, from, connection);
    };

    // The host: the guest asked on conn-g.
    auto host = TwoWayCamera::create(clock);
    host->open(channel, "host-1", hostConfiguration(), "123456");
    host->setJoinsAllowed(true);
    conversationFrom(*channel, "request", "r1", "guest-1", "", "conn-g");
    ASSERT_TRUE(host->pendingJoin);
    conversationFrom(*channel, "cancel", "r1", "guest-1", "", "conn-impostor");
    EXPECT_TRUE(host->pendingJoin) << "a cancel from another connection withdraws nothing";
    ASSERT_TRUE(host->acceptJoin());
    conversationFrom(*channel, "cancel", "r1", "guest-1", "", "conn-impostor");
    EXPECT_EQ(host->reservedPeerID(), "guest-1") << "nor the request being accepted";
    ASSERT_TRUE(host->beginCall());
    EXPECT_EQ(host->peerConnection(), "conn-g");
    std::vector<json> heard;
    host->onConversationMessage = [&](const json& line) { heard.push_back(line); };
    chatFrom(*channel, "guest-1", "conn-impostor");
    EXPECT_TRUE(heard.empty()) << "a chat line from another connection";
    channel->deliverPresence(MessagingChannel::Member::Event::update, std::string("guest-1"), "conn-impostor",
                             json{{"cameraOn", false}, {"micOn", false}});
    EXPECT_TRUE(host->remoteCameraEnabled) << "a media switch from another connection";
    conversationFrom(*channel, "left", "x1", "guest-1", "host-1", "conn-impostor");
    EXPECT_TRUE(host->callActive()) << "a \"left\" from another connection ends nothing";
    chatFrom(*channel, "guest-1", "conn-g");
    EXPECT_EQ(heard.size(), 1u) << "the peer's own line";
    conversationFrom(*channel, "left", "x2", "guest-1", "host-1", "conn-g");
    EXPECT_FALSE(host->callActive()) << "the peer's own \"left\"";

    // The guest: the host accepted on conn-h.
    channel = std::make_shared<FakeMessagingChannel>();
    auto camera = TwoWayCamera::create(clock);
    channel->addMember("host-1", "conn-h", json{{"host", true}, {"allowsJoin", true}});
    camera->open(channel, "guest-1", guestConfiguration(), "");
    camera->requestJoin(true, "Ann");
    const std::string id = conversation().back()["id"];
    conversationFrom(*channel, "accepted", id, "host-1", "guest-1", "conn-h");
    ASSERT_TRUE(camera->callActive());
    conversationFrom(*channel, "left", "x3", "host-1", "guest-1", "conn-impostor");
    EXPECT_TRUE(camera->callActive()) << "a \"left\" from another connection ends nothing";
    conversationFrom(*channel, "left", "x4", "host-1", "guest-1", "conn-h");
    EXPECT_FALSE(camera->callActive());
}

// Two of our clients, linked channel to channel: the guest sees the lobby, asks, the host
// accepts and starts the call, they chat, and the guest leaving ends the host's call.
TEST_F(TwoWayCameraTest, ACallBetweenTwoOfOurClients)
{
    auto hostChannel = std::make_shared<FakeMessagingChannel>();
    auto guestChannel = std::make_shared<FakeMessagingChannel>();
    hostChannel->onPublish = [&](const std::string& name, const json& data) {
        guestChannel->deliver(name, data, std::string("host-1"));
    };
    guestChannel->onPublish = [&](const std::string& name, const json& data) {
        hostChannel->deliver(name, data, std::string("guest-1"));
    };
    hostChannel->onPresenceChange = [&](const std::string& change, const json& data) {
        guestChannel->deliverPresence(change == "leave" ? MessagingChannel::Member::Event::leave
                                                         : MessagingChannel::Member::Event::update,
                                      std::string("host-1"), data);
    };
    guestChannel->onPresenceChange = [&](const std::string& change, const json& data) {
        hostChannel->deliverPresence(change == "leave" ? MessagingChannel::Member::Event::leave
                                                        : MessagingChannel::Member::Event::update,
                                     std::string("guest-1"), data);
    };
    auto host = TwoWayCamera::create(clock);
    auto guestSide = TwoWayCamera::create(clock);
    host->open(hostChannel, "host-1", hostConfiguration(), "123456");
    guestSide->open(guestChannel, "guest-1", guestConfiguration(), "");
    EXPECT_FALSE(guestSide->canRequestJoin);
    host->setJoinsAllowed(true);
    EXPECT_TRUE(guestSide->canRequestJoin);
    EXPECT_EQ(guestSide->joinHostID(), "host-1");

    std::optional<bool> approved;
    guestSide->onJoinApproved = [&](bool a) { approved = a; };
    guestSide->requestJoin(true, "Guest");
    ASSERT_TRUE(host->pendingJoin);
    ASSERT_TRUE(host->acceptJoin());
    ASSERT_TRUE(host->beginCall());
    EXPECT_EQ(approved, true);
    EXPECT_TRUE(guestSide->callActive());
    EXPECT_EQ(guestSide->peerID(), "host-1");
    EXPECT_FALSE(guestSide->joinPending);

    std::vector<json> heard;
    host->onConversationMessage = [&](const json& line) { heard.push_back(line); };
    guestSide->sendMessage("can you see me?", "Guest");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["message"], "can you see me?");

    guestSide->toggleCamera();
    EXPECT_FALSE(host->remoteCameraEnabled);

    bool peerLeft = false;
    auto peerLeftSub = host->onPeerLeft.subscribe([&] { peerLeft = true; });
    guestSide->publishLeft();
    EXPECT_TRUE(peerLeft);
    EXPECT_FALSE(host->callActive());
    EXPECT_FALSE(guestSide->callActive());
    EXPECT_TRUE(host->lobby());
}

} // namespace
} // namespace velmora
