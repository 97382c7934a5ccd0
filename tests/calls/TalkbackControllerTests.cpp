// The talkback turn rules on the camera and the viewer, driven on a test clock through a
// stand-in channel: intake, granting one speaker at a time, producer turns only for the
// operator lease's holder, deadlines, and everything that ends a turn.
#include "Velmora/calls/TalkbackController.h"

#include "Velmora/calls/TalkbackReceiver.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/calls/TalkbackReceivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeMessagingChannel;

const std::string viewerA = "viewer-a";
const std::string viewerB = "viewer-b";
const std::string operatorID = "operator-1";
const std::string operatorConnection = "conn-op";
const std::string talkRequest1 = "11111111-1111-4111-8111-111111111111";
const std::string talkRequest2 = "22222222-2222-4222-8222-222222222222";
const std::string talkRequest3 = "33333333-3333-4333-8333-333333333333";

class TalkbackCameraTest : public ::testing::Test {
public:
    void SetUp() override
    {
        MainQueue::drain();
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        TalkbackController::Environment env;
        env.buildVersion = "1.2.3";
        env.isHeadphoneRoute = [this] { return headphones; };
        env.isLeaseHolder = [](const std::string& client, const std::string& connection) {
            return client == operatorID && connection == operatorConnection;
        };
        env.makeReceiver = [this](const std::string& path) {
            paths.push_back(path);
            return receivers.track(test::fakeTalkbackReceiver(path, node, route));
        };
        controller = TalkbackController::create(TalkbackController::Role::source, env, clock);
        controller->onMicrophoneSuppression = [this](bool held) { microphone.push_back(held); };
        controller->attach(channel, "camera-1");
        channel->published.clear();
        microphone.clear();
    }
    void TearDown() override
    {
        if (controller) controller->detach();
        MainQueue::drain();
        EXPECT_TRUE(receivers.ended());
    }

    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }
    void send(const std::string& from, json data, const std::string& connection = "conn-1", double age = 0.0)
    {
        data["ts"] = now() - age;
        const std::size_t made = paths.size();
        channel->deliver("camera:talkback", data, from, connection);
        // A new turn's receiver reports its start on the main queue; the grant or denial follows.
        if (paths.size() == made || !waitForStarts) return;
        const std::size_t sent = channel->sent().size();
        ASSERT_TRUE(MainQueue::runUntil([&] { return channel->sent().size() > sent; }, std::chrono::seconds(30)));
    }
    void request(const std::string& from, const std::string& id, const char* role = nullptr,
                 const std::string& connection = "conn-1")
    {
        json data = {{"action", "request"}, {"request", id}, {"name", "Alice"}};
        if (role) data["role"] = role;
        send(from, data, connection);
    }
    // The last message published, without its "ts".
    json last()
    {
        auto sent = channel->sent();
        if (sent.empty()) return nullptr;
        json message = sent.back();
        message.erase("ts");
        return message;
    }
    void advance(double s)
    {
        // Half a second at a time, as the tick runs.
        for (double done = 0; done < s - 1e-9; done += 0.5) {
            clock.advance(seconds(0.5));
            MainQueue::drain();
        }
    }

    TestClock clock;
    std::shared_ptr<FakeMessagingChannel> channel = std::make_shared<FakeMessagingChannel>();
    std::shared_ptr<test::FakePlayerNode::Shared> node = std::make_shared<test::FakePlayerNode::Shared>();
    std::shared_ptr<test::FakeRouteMonitor::Shared> route = std::make_shared<test::FakeRouteMonitor::Shared>();
    std::shared_ptr<TalkbackController> controller;
    std::vector<std::string> paths;
    std::vector<bool> microphone;
    bool headphones = false;
    test::TalkbackReceiverTracker receivers;
    bool waitForStarts = true; // send() waits for the answer to a request that made a receiver
};

// Fresh messages from others are handled; stale, undated, own and malformed ones are dropped
// without a reply.
TEST_F(TalkbackCameraTest, IntakeDropsStaleOwnAndMalformedMessages)
{
    struct Case {
        const char* name;
        std::optional<std::string> from;
        json data;
        bool answered;
    };
    const double t = now();
    const Case cases[] = {
        {"9.9 s old", viewerA, {{"action", "statusRequest"}, {"ts", t - 9.9}}, true},
        {"9.9 s ahead", viewerA, {{"action", "statusRequest"}, {"ts", t + 9.9}}, true},
        {"10 s old", viewerA, {{"action", "statusRequest"}, {"ts", t - 10.0}}, false},
        {"no ts", viewerA, {{"action", "statusRequest"}}, false},
        {"ts as text", viewerA, {{"action", "statusRequest"}, {"ts", std::to_string(t)}}, false},
        {"own client id", std::string("camera-1"), {{"action", "statusRequest"}, {"ts", t}}, false},
        {"no client id", std::nullopt, {{"action", "statusRequest"}, {"ts", t}}, false},
        {"action not a string", viewerA, {{"action", 3}, {"ts", t}}, false},
        {"not an object", viewerA, json::array({1, 2}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel->published.clear();
        channel->deliver("camera:talkback", c.data, c.from);
        EXPECT_EQ(channel->sent().size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(last(), json({{"action", "status"}, {"enabled", true}}));
        }
    }
}

// A request is granted with a new lower-case turn; the receiver reads "talkback/" + turn;
// the same request again gets the same turn; another request while the turn is held is
// denied and the holder keeps it.
TEST_F(TalkbackCameraTest, GrantsOneSpeakerAtATime)
{
    request(viewerA, talkRequest1);
    const json grant = last();
    ASSERT_EQ(grant["action"], "grant");
    EXPECT_EQ(grant["to"], viewerA);
    EXPECT_EQ(grant["request"], talkRequest1);
    const std::string turn = grant["turn"];
    EXPECT_TRUE(TalkbackController::isUUID(turn));
    EXPECT_EQ(turn, [&] {
        std::string lower = turn;
        for (auto& c : lower) c = char(std::tolower(c));
        return lower;
    }());
    EXPECT_EQ(paths, std::vector<std::string>{"talkback/" + turn});
    EXPECT_EQ(controller->status(), "Alice · Talkback · Camera mic held");
    EXPECT_EQ(microphone, std::vector<bool>{true});

    request(viewerA, talkRequest1);
    EXPECT_EQ(last(), grant);
    EXPECT_EQ(paths.size(), 1u);

    struct Case {
        const char* name;
        std::string from;
        std::string id;
    };
    for (const Case& c : {Case{"same viewer, new request", viewerA, talkRequest2}, Case{"another viewer", viewerB, talkRequest3}}) {
        SCOPED_TRACE(c.name);
        request(c.from, c.id);
        EXPECT_EQ(last(), json({{"action", "denied"}, {"to", c.from}, {"request", c.id}}));
        EXPECT_EQ(controller->holder(), viewerA);
        EXPECT_EQ(controller->turnID(), turn);
    }
    // A request id that is not a UUID is ignored without a reply.
    channel->published.clear();
    request(viewerB, "not-a-uuid");
    EXPECT_TRUE(channel->sent().empty());
}

// A producer turn goes only to the operator lease's holder on its own connection; it
// pre-empts a viewer ("ended" first); anyone else claiming "producer" is a viewer.
TEST_F(TalkbackCameraTest, ProducerTurnsOnlyForTheLeaseHolder)
{
    struct Case {
        const char* name;
        std::string from;
        std::string connection;
        bool preempts;
    };
    const Case cases[] = {
        {"the lease holder", operatorID, operatorConnection, true},
        {"a viewer claiming producer", viewerB, "conn-2", false},
        {"the holder's id on another connection", operatorID, "conn-stolen", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->releaseTurn();
        request(viewerA, talkRequest1);
        const std::string viewerTurn = last()["turn"];
        channel->published.clear();
        request(c.from, talkRequest2, "producer", c.connection);
        const auto sent = channel->sent();
        if (c.preempts) {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0]["action"], "ended");
            EXPECT_EQ(sent[0]["to"], viewerA);
            EXPECT_EQ(sent[0]["turn"], viewerTurn);
            EXPECT_EQ(sent[1]["action"], "grant");
            EXPECT_EQ(sent[1]["to"], c.from);
            EXPECT_TRUE(controller->producerTurn());
            EXPECT_EQ(controller->status(), "Producer · Talkback · Camera mic held");
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]["action"], "denied");
            EXPECT_EQ(controller->holder(), viewerA);
        }
    }
    // During a producer turn both another producer and a viewer are denied.
    controller->releaseTurn();
    request(operatorID, talkRequest1, "producer", operatorConnection);
    ASSERT_TRUE(controller->producerTurn());
    for (const char* role : {"producer", "viewer"}) {
        request(viewerB, talkRequest3, role);
        EXPECT_EQ(last()["action"], "denied") << role;
    }
}

// The turn's audio output was started on the GUI thread (the sound server's answer, up to
// seconds when it is slow). The request is now answered once the output has started, off that
// thread: nothing is granted before, a repeated request does not grant twice, and whatever
// ends the turn meanwhile wins over the late start.
TEST_F(TalkbackCameraTest, GrantFollowsTheAudioStartAndAnEndMeanwhileWins)
{
    struct Case {
        const char* name;
        std::function<void(TalkbackCameraTest&)> meanwhile; // while the output's start is held
        std::vector<std::string> actions;                  // published from the request on
        std::optional<std::string> holder;                 // once everything settled
    };
    const Case cases[] = {
        {"granted once the output started", [](TalkbackCameraTest&) {}, {"grant"}, viewerA},
        {"the same request again is granted once",
         [](TalkbackCameraTest& t) { t.request(viewerA, talkRequest1); }, {"grant"}, viewerA},
        {"released by the holder first",
         [](TalkbackCameraTest& t) { t.send(viewerA, {{"action", "release"}, {"request", talkRequest1}, {"turn", ""}}); },
         {"ended"}, std::nullopt},
        {"talkback switched off first", [](TalkbackCameraTest& t) { t.controller->setEnabled(false); },
         {"ended", "status"}, std::nullopt},
        {"another viewer is denied meanwhile", [](TalkbackCameraTest& t) { t.request(viewerB, talkRequest2); },
         {"denied", "grant"}, viewerA},
        {"a producer pre-empts the starting turn",
         [](TalkbackCameraTest& t) { t.request(operatorID, talkRequest2, "producer", operatorConnection); },
         {"ended", "grant"}, operatorID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->releaseTurn();
        controller->setEnabled(true);
        MainQueue::drain();
        node = std::make_shared<test::FakePlayerNode::Shared>();
        std::promise<void> release;
        node->startGate = release.get_future().share();
        channel->published.clear();
        waitForStarts = false;

        request(viewerA, talkRequest1);
        ASSERT_TRUE(test::waitUntil([&] { return node->startsEntered.load() == 1; }));
        MainQueue::drain();
        EXPECT_TRUE(channel->sent().empty()) << "answered before the output started";
        c.meanwhile(*this);
        release.set_value();
        const auto reported = [&] {
            const auto sent = channel->sent();
            return sent.size() >= c.actions.size();
        };
        ASSERT_TRUE(MainQueue::runUntil(reported, std::chrono::seconds(30)));
        if (std::find(c.actions.begin(), c.actions.end(), "ended") != c.actions.end()) {
            // The ended turn's receiver stops after its start has posted its report: let the
            // report arrive, to show it changes nothing.
            ASSERT_TRUE(test::waitUntil([&] { return node->stopsEntered.load() >= 1; }));
            MainQueue::drain();
        }
        waitForStarts = true;

        std::vector<std::string> actions;
        for (const auto& m : channel->sent()) actions.push_back(m["action"]);
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(controller->holder(), c.holder);
        EXPECT_FALSE(node->gateTimedOut.load()) << "the request waited for the output's start";
        if (!c.holder) {
            EXPECT_TRUE(test::waitUntil([&] { return !node->started.load(); }));
        }
    }
}

// A viewer's turn ends 5 s after the grant without heartbeats, 3 s after the last heartbeat,
// and 30 s after the grant whatever the heartbeats; a producer's only by missed heartbeats.
TEST_F(TalkbackCameraTest, TurnDeadlinesOnTheClock)
{
    const auto heartbeat = [&](const std::string& from, const std::string& id) {
        send(from, {{"action", "heartbeat"}, {"request", id}, {"turn", *controller->turnID()}},
             from == operatorID ? operatorConnection : "conn-1");
    };
    // No heartbeat: still held at 5.0 s, gone after.
    request(viewerA, talkRequest1);
    advance(5.0);
    EXPECT_TRUE(controller->holder());
    advance(0.5);
    EXPECT_FALSE(controller->holder());
    EXPECT_EQ(last()["action"], "ended");
    EXPECT_EQ(microphone.back(), false);

    // Heartbeats every 2 s keep it until the 30 s limit.
    request(viewerA, talkRequest2);
    double elapsed = 0;
    while (controller->holder() && elapsed < 40) {
        heartbeat(viewerA, talkRequest2);
        advance(2.0);
        elapsed += 2.0;
    }
    EXPECT_GE(elapsed, 30.0);
    EXPECT_LE(elapsed, 32.0);

    // A heartbeat with the wrong turn does not extend.
    request(viewerA, talkRequest3);
    advance(4.0);
    send(viewerA, {{"action", "heartbeat"}, {"request", talkRequest3}, {"turn", "00000000-0000-4000-8000-000000000000"}});
    advance(1.5);
    EXPECT_FALSE(controller->holder());

    // A producer: 3 s first, then heartbeats carry it far past 30 s.
    request(operatorID, talkRequest1, "producer", operatorConnection);
    for (int i = 0; i < 30; ++i) {
        heartbeat(operatorID, talkRequest1);
        advance(2.0);
    }
    EXPECT_TRUE(controller->producerTurn());
    advance(3.5);
    EXPECT_FALSE(controller->holder());
}

// Everything else that ends a turn: the holder's release (not another's), switching talkback
// off ("ended" then "status" false), a lost channel, a route change and detaching.
TEST_F(TalkbackCameraTest, WhatEndsATurn)
{
    struct Case {
        const char* name;
        std::function<void(TalkbackCameraTest&)> end;
        std::vector<std::string> actions; // published after the grant
    };
    const Case cases[] = {
        {"release by the holder",
         [](TalkbackCameraTest& t) { t.send(viewerA, {{"action", "release"}, {"request", talkRequest1}, {"turn", ""}}); },
         {"ended"}},
        {"talkback switched off", [](TalkbackCameraTest& t) { t.controller->setEnabled(false); }, {"ended", "status"}},
        {"channel detached", [](TalkbackCameraTest& t) { t.channel->setAttached(false); }, {"ended"}},
        {"route change",
         [](TalkbackCameraTest& t) {
             t.route->change();
             MainQueue::drain();
         },
         {"ended"}},
        {"detach", [](TalkbackCameraTest& t) { t.controller->detach(); }, {"ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->attach(channel, "camera-1");
        request(viewerA, talkRequest1);
        ASSERT_TRUE(controller->holder());
        // Someone else's release changes nothing.
        send(viewerB, {{"action", "release"}, {"request", talkRequest1}, {"turn", ""}});
        ASSERT_TRUE(controller->holder());
        channel->published.clear();
        c.end(*this);
        std::vector<std::string> actions;
        for (const auto& m : channel->sent()) actions.push_back(m["action"]);
        EXPECT_EQ(actions, c.actions);
        EXPECT_FALSE(controller->holder());
        EXPECT_FALSE(controller->status());
        // The receiver is stopped on its own queue.
        EXPECT_TRUE(test::waitUntil([&] { return !node->started.load(); }));
        EXPECT_EQ(microphone.back(), false);
    }
}

// The grant carries the request and turn ids to every member, and anyone with the messaging
// key may claim the holder's client id: only the holder's own connection may release the turn
// or keep it alive.
TEST_F(TalkbackCameraTest, OnlyTheHoldersConnectionReleasesOrKeepsTheTurn)
{
    controller->attach(channel, "camera-1");
    request(viewerA, talkRequest1, nullptr, "conn-a");
    ASSERT_TRUE(controller->holder());
    const std::string turn = *controller->turnID();
    const json release = {{"action", "release"}, {"request", talkRequest1}, {"turn", turn}};
    const json heartbeat = {{"action", "heartbeat"}, {"request", talkRequest1}, {"turn", turn}};

    send(viewerA, release, "conn-impostor");
    EXPECT_TRUE(controller->holder()) << "a release from another connection ends nothing";
    // Heartbeats from another connection do not keep a turn its holder no longer keeps.
    for (int i = 0; i < 4; ++i) {
        send(viewerA, heartbeat, "conn-impostor");
        advance(1.5);
    }
    EXPECT_FALSE(controller->holder()) << "ended 5 s after the grant, as without heartbeats";
    EXPECT_EQ(last()["action"], "ended");

    request(viewerA, talkRequest2, nullptr, "conn-a");
    ASSERT_TRUE(controller->holder());
    const std::size_t sent = channel->sent().size();
    request(viewerA, talkRequest2, nullptr, "conn-impostor");
    EXPECT_EQ(channel->sent().size(), sent) << "the same request from another connection is not granted again";
    send(viewerA, {{"action", "heartbeat"}, {"request", talkRequest2}, {"turn", *controller->turnID()}}, "conn-a");
    send(viewerA, {{"action", "release"}, {"request", talkRequest2}, {"turn", ""}}, "conn-a");
    EXPECT_FALSE(controller->holder()) << "the holder's own connection releases it";
}

// Talkback switched off denies; a receiver that cannot start denies and shows its reason;
// with headphones the status says nothing about the microphone and it is not held.
TEST_F(TalkbackCameraTest, DenialsAndHeadphones)
{
    controller->setEnabled(false);
    request(viewerA, talkRequest1);
    EXPECT_EQ(last(), json({{"action", "denied"}, {"to", viewerA}, {"request", talkRequest1}}));
    controller->setEnabled(true);

    node->failStart = true;
    request(viewerA, talkRequest1);
    EXPECT_EQ(last(), json({{"action", "denied"}, {"to", viewerA}, {"request", talkRequest1}}));
    EXPECT_EQ(controller->status(), "The output is gone.");
    EXPECT_FALSE(controller->holder());
    EXPECT_EQ(microphone.back(), false);
    node->failStart = false;

    headphones = true;
    microphone.clear();
    send(viewerA, {{"action", "request"}, {"request", talkRequest2}});
    EXPECT_EQ(controller->status(), "Viewer · Talkback");
    EXPECT_EQ(microphone, std::vector<bool>{false});
    controller->releaseTurn();
    send(viewerA, {{"action", "request"}, {"request", talkRequest3}, {"name", std::string(50, 'n')}});
    EXPECT_EQ(controller->status(), std::string(40, 'n') + " · Talkback");
}

// The sender's role and name reach the log and the status without control characters or line
// breaks, and the role is cut to 80 characters.
TEST_F(TalkbackCameraTest, SenderTextIsCleanedBeforeItIsLoggedOrShown)
{
    test::LogCapture logs;
    send(viewerA, {{"action", "request"},
                   {"request", talkRequest1},
                   {"role", "viewer\n[Talkback] forged line\r\x1b[31m" + std::string(100, 'x')},
                   {"name", "Eve\nMallory\x07"}});
    // The released turn's reader logs its end from its own thread whenever it ends: only the
    // request's own lines are read.
    const auto requestLines = [](test::LogCapture& capture) {
        std::vector<std::string> lines;
        for (const auto& line : capture.lines())
            if (line.rfind("[Talkback producer-lease-v1]", 0) == 0) lines.push_back(line);
        return lines;
    };
    const std::vector<std::string> lines = requestLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    const std::string role = "viewer[Talkback] forged line[31m" + std::string(100, 'x');
    EXPECT_EQ(lines[0], "[Talkback producer-lease-v1] build=1.2.3 role=" + role.substr(0, 80) + " wantsProducer=false");
    EXPECT_EQ(controller->status(), "EveMallory · Talkback · Camera mic held");

    logs.lines(); // the missing role is named
    controller->releaseTurn();
    test::LogCapture more;
    send(viewerA, {{"action", "request"}, {"request", talkRequest2}});
    const std::vector<std::string> missing = requestLines(more);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], "[Talkback producer-lease-v1] build=1.2.3 role=<missing> wantsProducer=false");
}

// Anyone with the messaging key may claim the camera's client id: a viewer believes the camera
// it found first only on that camera's connection, and a second "camera" (same client id,
// another connection) can neither take over nor end or deny the viewer's turn.
TEST(TalkbackViewer, OnlyTheCamerasConnectionAnswers)
{
    MainQueue::drain();
    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    auto channel = std::make_shared<FakeMessagingChannel>();
    channel->addMember("camera-1", "conn-cam", json{{"role", "camera"}});
    auto viewer = TalkbackController::create(TalkbackController::Role::viewer, {}, clock);
    viewer->attach(channel, viewerA);
    const double t = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    const auto fromCamera = [&](json data, const std::string& connection) {
        data["ts"] = t;
        channel->deliver("camera:talkback", data, std::string("camera-1"), connection);
    };
    fromCamera({{"action", "status"}, {"enabled", true}}, "conn-impostor");
    EXPECT_FALSE(viewer->available()) << "a status from another connection";
    fromCamera({{"action", "status"}, {"enabled", true}}, "conn-cam");
    ASSERT_TRUE(viewer->available());
    channel->deliverPresence(MessagingChannel::Member::Event::enter, std::string("camera-1"), "conn-impostor",
                             json{{"role", "camera"}});
    channel->deliverPresence(MessagingChannel::Member::Event::leave, std::string("camera-1"), "conn-impostor",
                             json{{"role", "camera"}});
    EXPECT_TRUE(viewer->available()) << "another member's leave is not the camera's";

    viewer->requestTurn("Alice");
    const std::string id = *viewer->requestID();
    fromCamera({{"action", "grant"}, {"to", viewerA}, {"request", id}, {"turn", talkRequest3}}, "conn-cam");
    ASSERT_EQ(viewer->turnID(), talkRequest3);
    for (const char* action : {"ended", "denied"}) {
        fromCamera({{"action", action}, {"to", viewerA}, {"request", id}}, "conn-impostor");
        EXPECT_EQ(viewer->turnID(), talkRequest3) << action << " from another connection";
    }
    fromCamera({{"action", "ended"}, {"to", viewerA}, {"request", id}}, "conn-cam");
    EXPECT_FALSE(viewer->turnID()) << "the camera's own end";
    viewer->detach();
    MainQueue::drain();
}

// The viewer: the camera is found through presence, "status" sets availability, and only
// answers addressed to its own request count.
TEST(TalkbackViewer, FollowsTheCameraAndItsAnswers)
{
    MainQueue::drain();
    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    auto channel = std::make_shared<FakeMessagingChannel>();
    channel->members.emplace_back(std::string("viewer-x"), json{{"role", "viewer"}});
    channel->members.emplace_back(std::string("camera-1"), json{{"role", "camera"}});
    auto viewer = TalkbackController::create(TalkbackController::Role::viewer, {}, clock);
    viewer->attach(channel, viewerA);
    EXPECT_EQ(viewer->sourceID(), "camera-1");
    const double t = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    const auto fromCamera = [&](json data, const std::string& from = "camera-1") {
        data["ts"] = t;
        channel->deliver("camera:talkback", data, from);
    };
    fromCamera({{"action", "status"}, {"enabled", true}}, "viewer-x"); // not the camera
    EXPECT_FALSE(viewer->available());
    fromCamera({{"action", "status"}, {"enabled", true}});
    EXPECT_TRUE(viewer->available());

    viewer->requestTurn("Alice");
    const auto id = *viewer->requestID();
    struct Case {
        const char* name;
        json grant;
        bool taken;
    };
    const Case cases[] = {
        {"addressed to another viewer", {{"action", "grant"}, {"to", viewerB}, {"request", id}, {"turn", talkRequest3}}, false},
        {"another request", {{"action", "grant"}, {"to", viewerA}, {"request", talkRequest2}, {"turn", talkRequest3}}, false},
        {"turn not a UUID", {{"action", "grant"}, {"to", viewerA}, {"request", id}, {"turn", "x"}}, false},
        {"good", {{"action", "grant"}, {"to", viewerA}, {"request", id}, {"turn", talkRequest3}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fromCamera(c.grant);
        EXPECT_EQ(viewer->turnID().has_value(), c.taken);
    }
    // Holding: a heartbeat each tick.
    channel->published.clear();
    clock.advance(seconds(0.5));
    MainQueue::drain();
    ASSERT_FALSE(channel->sent().empty());
    EXPECT_EQ(channel->sent().back()["action"], "heartbeat");
    EXPECT_EQ(channel->sent().back()["turn"], talkRequest3);

    // The camera switching talkback off ends the turn with a release.
    channel->published.clear();
    fromCamera({{"action", "status"}, {"enabled", false}});
    EXPECT_FALSE(viewer->available());
    EXPECT_FALSE(viewer->turnID());
    ASSERT_EQ(channel->sent().size(), 1u);
    EXPECT_EQ(channel->sent()[0]["action"], "release");

    // A denial shows its text; the camera leaving makes talkback unavailable.
    fromCamera({{"action", "status"}, {"enabled", true}});
    viewer->requestTurn("Alice");
    fromCamera({{"action", "denied"}, {"to", viewerA}, {"request", *viewer->requestID()}});
    EXPECT_EQ(viewer->status(), "Talkback unavailable or someone else is talking.");
    const json camera = {{"role", "camera"}};
    channel->deliverPresence(MessagingChannel::Member::Event::leave, std::string("camera-1"), camera);
    EXPECT_FALSE(viewer->sourceID());
    EXPECT_FALSE(viewer->available());
    viewer->detach();
    EXPECT_EQ(channel->subscriberCount(), 0u);
}

TEST(TalkbackController, TextHelpers)
{
    struct Case {
        std::string text;
        bool uuid;
    };
    for (const auto& c : {Case{"6F1C0D8E-0000-4000-8000-000000000001", true}, Case{"6f1c0d8e-0000-4000-8000-00000000000", false},
                          Case{"6f1c0d8e00000-4000-8000-000000000001", false}, Case{"6f1c0d8e-0000-4000-8000-00000000000g", false},
                          Case{"", false}}) {
        EXPECT_EQ(TalkbackController::isUUID(c.text), c.uuid) << c.text;
    }
    EXPECT_EQ(TalkbackController::sanitized("a\u2028b\u0085c\td", 80), "abcd");
    EXPECT_EQ(TalkbackController::sanitized("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

} // namespace
} // namespace velmora
