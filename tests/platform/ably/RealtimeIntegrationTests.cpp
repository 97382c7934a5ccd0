// Our realtime client against the messaging stand-in on loopback, in both wire formats.
#include "Velmora/platform/ably/Realtime.h"
#include "base/Log.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <mutex>

namespace velmora::ably {
namespace {

using json = nlohmann::json;
using testing::AblyStandIn;
using testing::QtTestLoop;
using CS = Connection::State;

// The limit only stops a hang from lasting for ever, and clock_ has no part in it. Callers must
// check the result, since a wait that ran out returns like any other.
bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

// Values that a careless conversion would change: the largest int64 has no exact double, 3.0 may
// turn into the integer 3, and the text holds UTF-8 characters of two and four bytes.
json richData()
{
    return json{
        {"ts", std::numeric_limits<std::int64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"tenth", 0.1},
        {"whole", 3.0},
        {"none", nullptr},
        {"nested", {{"list", {1, -2, 2.5, nullptr, "x", json::object()}}, {"deeper", {{"ok", true}}}}},
        {"text", "Caf\xc3\xa9 \xf0\x9f\x8e\xa5"},
    };
}

// The parameter goes into useBinaryProtocol, so each test runs once with JSON and once with
// MessagePack. gtest builds a new fixture for every run, so no server, client or clock time
// carries over.
class RealtimeIntegration : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        QtTestLoop::install();
        startServer({});
    }
    void TearDown() override
    {
        // Clients go first, while the server they talk to still exists.
        clients_.clear();
        server_.reset();
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5)); // let deleteLater run
    }

    // SetUp has already started a default server, and this replaces it. A test that wants its own
    // options calls it before making clients, because options() reads the server of that moment.
    // The assertion leaves only this helper, not the calling test.
    void startServer(AblyStandIn::Options options)
    {
        server_ = std::make_unique<AblyStandIn>(options);
        ASSERT_TRUE(server_->start());
    }

    ClientOptions options(const std::string& clientId)
    {
        ClientOptions o = server_->clientOptions(clientId);
        o.useBinaryProtocol = GetParam();
        o.clock = &clock_;
        return o;
    }

    // The reference stays good as more clients are added, because the vector holds pointers and
    // only those move. It ends when clients_ is cleared. The check is an EXPECT since a fatal
    // assertion cannot be used in a function that returns a value.
    Realtime& client(const std::string& clientId)
    {
        clients_.push_back(std::make_unique<Realtime>(options(clientId)));
        Realtime& c = *clients_.back();
        EXPECT_TRUE(waitFor([&] { return c.connection().state() == CS::connected; })) << clientId;
        return c;
    }

    std::shared_ptr<Channel> attached(Realtime& c, const std::string& name)
    {
        auto channel = c.channel(name);
        // A separate flag is needed because success is reported as an empty error, which looks the
        // same as no answer yet.
        bool done = false;
        std::optional<Error> error;
        channel->attach([&](const std::optional<Error>& e) {
            error = e;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        EXPECT_FALSE(error.has_value());
        return channel;
    }

    // The clients keep this clock's address, so it is declared first and destroyed last.
    TestClock clock_; // retries and watchdogs move only when a test says so
    std::unique_ptr<AblyStandIn> server_;
    std::vector<std::unique_ptr<Realtime>> clients_;
};

// The generator makes the format part of the test's name, so a failure reads as json or msgpack
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Formats, RealtimeIntegration, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "msgpack" : "json"); });

// A publish is acknowledged and reaches every subscriber with its name, sender and exact data;
// a name filter and an unsubscribe hold.
TEST_P(RealtimeIntegration, PublishReachesSubscribersExactly)
{
    Realtime& a = client("camera");
    Realtime& b = client("viewer");
    auto channelB = attached(b, "kivo:camera:acme/cam 2");
    std::vector<Message> all;
    std::vector<Message> states;
    std::vector<Message> dropped;
    channelB->subscribe([&](const Message& m) { all.push_back(m); });
    channelB->subscribe("camera:state", [&](const Message& m) { states.push_back(m); });
    // Removed before anything is published, so this list must still be empty at the end.
    const ListenerId gone = channelB->subscribe([&](const Message& m) { dropped.push_back(m); });
    channelB->unsubscribe(gone);

    auto channelA = attached(a, "kivo:camera:acme/cam 2");
    // The outer optional tells whether the callback ran and the inner one holds its error: empty
    // means no answer yet, while set with nothing inside means acknowledged without an error.
    std::optional<std::optional<Error>> acked;
    channelA->publish("camera:state", richData(), [&](const std::optional<Error>& e) { acked = e; });
    // A second name on the same channel: the unfiltered listener must end with two messages while
    // the filtered one stays at one.
    channelA->publish("camera:controlState", json{{"controller", nullptr}});
    // The acknowledgement and the deliveries arrive on different connections, so neither may be
    // taken to come first.
    ASSERT_TRUE(waitFor([&] { return acked.has_value() && all.size() == 2; }));
    EXPECT_FALSE(acked->has_value());

    ASSERT_EQ(states.size(), 1u);
    const Message& m = states[0];
    EXPECT_EQ(m.name, "camera:state");
    EXPECT_EQ(m.clientId, "camera");
    EXPECT_EQ(m.connectionId, a.connection().id());
    EXPECT_FALSE(m.id.empty());
    EXPECT_GT(m.timestamp, 0);
    // The JSON library's == treats 3 and 3.0 as equal. Comparing the dumped text tells them apart.
    EXPECT_EQ(m.data.dump(), richData().dump()); // types too: 3.0 stays a double
    EXPECT_EQ(all[1].name, "camera:controlState");
    EXPECT_EQ(all[1].data, (json{{"controller", nullptr}}));
    EXPECT_TRUE(dropped.empty());
}

// A late joiner gets every member through a paged SYNC, then follows updates and leaves.
TEST_P(RealtimeIntegration, PresenceSyncsLateJoinersAndFollowsEvents)
{
    AblyStandIn::Options o;
    // Three members at two to a page cannot fit in one page, so the late joiner has to put the
    // list together from several.
    o.syncPageSize = 2;
    startServer(o);
    const std::string name = "kivo:watch:123456";
    std::map<std::string, std::string> connectionOf;
    for (const char* id : {"cam-1", "cam-2", "cam-3"}) {
        Realtime& c = client(id);
        connectionOf[id] = c.connection().id();
        bool entered = false;
        c.channel(name)->presence().enter(json{{"room", std::string("room-") + id}, {"streaming", true}, {"n", 1}},
                                          [&](const std::optional<Error>& e) {
                                              EXPECT_FALSE(e.has_value());
                                              entered = true;
                                          });
        // Each member is in before the next client starts, so all three are there before the
        // viewer connects.
        ASSERT_TRUE(waitFor([&] { return entered; }));
    }

    Realtime& late = client("viewer");
    auto channel = late.channel(name);
    std::optional<std::vector<PresenceMessage>> members;
    // No attach is asked for first: get() has to bring the channel up by itself, and must answer
    // only once the last page is in, or the list would be short.
    channel->presence().get([&](const std::vector<PresenceMessage>& list, const std::optional<Error>& e) {
        EXPECT_FALSE(e.has_value());
        members = list;
    });
    ASSERT_TRUE(waitFor([&] { return members.has_value(); }));
    ASSERT_EQ(members->size(), 3u);
    for (const auto& m : *members) {
        // Members learned from the sync are reported as present, not as enter, because they were
        // there before this client.
        EXPECT_EQ(m.action, PresenceMessage::Action::present);
        EXPECT_EQ(m.connectionId, connectionOf.at(m.clientId));
        EXPECT_EQ(m.data, (json{{"room", "room-" + m.clientId}, {"streaming", true}, {"n", 1}}));
    }

    std::vector<PresenceMessage> events;
    std::vector<PresenceMessage> leaves;
    // Subscribed after the sync has finished, so the counts below cover only the update and the
    // leave.
    channel->presence().subscribe([&](const PresenceMessage& p) { events.push_back(p); });
    channel->presence().subscribe(PresenceMessage::Action::leave, [&](const PresenceMessage& p) { leaves.push_back(p); });
    // Clients are stored in the order they were made, so index 0 is cam-1 and index 1 is cam-2.
    clients_[0]->channel(name)->presence().update(json{{"room", "moved"}, {"streaming", false}});
    clients_[1]->channel(name)->presence().leave();
    ASSERT_TRUE(waitFor([&] { return events.size() == 2 && leaves.size() == 1; }));
    EXPECT_EQ(events[0].action, PresenceMessage::Action::update);
    EXPECT_EQ(events[0].clientId, "cam-1");
    EXPECT_EQ(events[0].data, (json{{"room", "moved"}, {"streaming", false}}));
    EXPECT_EQ(events[1].action, PresenceMessage::Action::leave);
    EXPECT_EQ(leaves[0].clientId, "cam-2");

    // Without the reset the wait below would pass at once on the old list of three.
    members.reset();
    channel->presence().get([&](const std::vector<PresenceMessage>& list, const std::optional<Error>&) { members = list; });
    ASSERT_TRUE(waitFor([&] { return members.has_value(); }));
    EXPECT_EQ(members->size(), 2u);
}

// A dropped socket: the client goes disconnected, retries after the disconnected timeout,
// resumes the same connection, attaches again ("attached" fires again), and what was sent
// both ways meanwhile arrives.
TEST_P(RealtimeIntegration, ReconnectsResumesAndReattaches)
{
    Realtime& a = client("camera");
    Realtime& b = client("viewer");
    const std::string name = "kivo:camera:room";
    auto channelA = attached(a, name);
    auto channelB = attached(b, name);
    int attachedEvents = 0;
    // Added after the first attach, so the count starts at zero and the attach that follows the
    // reconnect makes it one.
    channelA->on(Channel::State::attached, [&](const Channel::StateChange&) { ++attachedEvents; });
    std::vector<CS> states;
    a.connection().on([&](const Connection::StateChange& c) { states.push_back(c.current); });
    std::vector<std::string> seenByA;
    std::vector<std::string> seenByB;
    channelA->subscribe([&](const Message& m) { seenByA.push_back(m.name); });
    channelB->subscribe([&](const Message& m) { seenByB.push_back(m.name); });
    const std::string firstId = a.connection().id();

    server_->dropConnections("camera");
    // The client must have noticed the drop before it publishes, or the message might go out on
    // the dying socket instead of waiting in the client.
    ASSERT_TRUE(waitFor([&] { return a.connection().state() == CS::disconnected; }));
    std::optional<std::optional<Error>> acked;
    channelA->publish("while-away", json{{"n", 1}}, [&](const std::optional<Error>& e) { acked = e; });
    channelB->publish("missed", json{{"n", 2}});
    // One message at the service means that "missed" has arrived and "while-away" is still held
    // back.
    ASSERT_TRUE(waitFor([&] { return server_->published(name).size() == 1; }));

    clock_.advance(seconds(5)); // the disconnected-retry timeout
    ASSERT_TRUE(waitFor([&] { return attachedEvents == 1 && acked.has_value() && seenByA.size() == 2; }));
    EXPECT_EQ(a.connection().id(), firstId);
    EXPECT_EQ(server_->stats().resumes, 1);
    EXPECT_FALSE(acked->has_value());
    // The client also hears its own message. What it missed is replayed on the resume, before its
    // own waiting message is sent and comes back, which fixes this order.
    EXPECT_EQ(seenByA, (std::vector<std::string>{"missed", "while-away"}));
    ASSERT_TRUE(waitFor([&] { return seenByB.size() == 2; }));
    // Each state shows up once: a single retry was enough. The listener was added when already
    // connected, so the first connect is not in the list.
    EXPECT_EQ(states, (std::vector<CS>{CS::disconnected, CS::connecting, CS::connected}));
}

// The service keeps a member only with its connection, and a channel's presence only with the
// channel's continuity. When either is lost (the connection could not be resumed, or the
// service attached the channel again by itself) the channel reports an attach that did not
// resume and enters this client again with what it last announced; a client that left stays
// out.
TEST_P(RealtimeIntegration, PresenceIsEnteredAgainWhenTheServiceLostIt)
{
    struct Case {
        const char* what;
        // Breaks continuity in the way the case describes. `newConnection` tells whether the
        // camera must come back under a different connection id.
        std::function<void(AblyStandIn&, TestClock&, Realtime&)> lose;
        bool newConnection;
    };
    const std::vector<Case> cases = {
        {"a connection that could not be resumed",
         [](AblyStandIn& server, TestClock& clock, Realtime& camera) {
             // The service drops what it knew of the connection, so the client's retry has nothing
             // to resume and gets a new id.
             server.forgetConnections("camera");
             ASSERT_TRUE(waitFor([&] { return camera.connection().state() == CS::disconnected; }));
             clock.advance(seconds(5)); // the disconnected-retry timeout
         },
         true},
        {"a channel whose continuity was lost",
         [](AblyStandIn& server, TestClock&, Realtime&) { server.loseChannel("kivo:camera:room"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clients of the previous case go before their server is replaced, and the new server
        // starts without members.
        clients_.clear();
        startServer({});
        const std::string name = "kivo:camera:room";
        Realtime& camera = client("camera");
        Realtime& viewer = client("viewer");
        Realtime& gone = client("gone");
        auto channel = attached(camera, name);
        std::vector<Channel::StateChange> attaches;
        channel->on(Channel::State::attached, [&](const Channel::StateChange& change) { attaches.push_back(change); });
        std::optional<std::optional<Error>> entered;
        channel->presence().enter(json{{"role", "camera"}, {"n", 1}});
        // The enter has no callback of its own. The later update carries n = 2, and that is what
        // must be announced again, not the 1 of the enter.
        channel->presence().update(json{{"role", "camera"}, {"n", 2}},
                                   [&](const std::optional<Error>& e) { entered = e; });
        auto left = attached(gone, name);
        left->presence().enter(json{{"role", "viewer"}});
        // A client that entered and then left has nothing to restore. If it were entered again,
        // the member count checked below would be two.
        left->presence().leave();
        auto watching = attached(viewer, name);
        std::vector<PresenceMessage> events;
        watching->presence().subscribe([&](const PresenceMessage& p) { events.push_back(p); });
        ASSERT_TRUE(waitFor([&] { return entered.has_value() && server_->members(name).size() == 1; }));
        const std::string firstConnection = camera.connection().id();

        // A fatal assertion inside the lambda leaves only the lambda; this wrapper makes it end
        // the test as well.
        ASSERT_NO_FATAL_FAILURE(c.lose(*server_, clock_, camera));
        ASSERT_TRUE(waitFor([&] {
            // Leaves are skipped because the service reports the lost member as gone first, and
            // that event also carries the camera's id.
            return std::any_of(events.begin(), events.end(), [](const PresenceMessage& p) {
                return p.clientId == "camera" && p.action != PresenceMessage::Action::leave;
            });
        })) << "the camera was not entered again";
        ASSERT_TRUE(waitFor([&] { return !attaches.empty(); }));
        EXPECT_FALSE(attaches.back().resumed);
        // Both sides are booleans: the id must change in the first case and must stay the same in
        // the second.
        EXPECT_EQ(camera.connection().id() != firstConnection, c.newConnection);
        ASSERT_EQ(server_->members(name).size(), 1u) << "the one that left stays out";
        EXPECT_EQ(server_->members(name)[0].clientId, "camera");
        const PresenceMessage& again = events.back();
        EXPECT_EQ(again.clientId, "camera");
        EXPECT_EQ(again.connectionId, camera.connection().id());
        EXPECT_EQ(again.data, (json{{"role", "camera"}, {"n", 2}})) << "what it last announced";
        EXPECT_EQ(events.front().action, PresenceMessage::Action::leave) << "the service's own leave came first";
    }
}

// Entering again is the channel's, once: a client that also announces itself from the
// channel's "attached" listener (as the camera's room presence does, with what it is now)
// is entered by that alone, and one that leaves it to the channel is entered by the channel.
// A watcher on the channel sees exactly one enter per member per attach that did not resume;
// a second would arrive as an update, with the old data over the new.
TEST_P(RealtimeIntegration, EachMemberIsEnteredOnceWhenTheServiceLostIt)
{
    struct Case {
        const char* what;
        std::function<void(AblyStandIn&, TestClock&, std::vector<Realtime*>)> lose;
    };
    const std::vector<Case> cases = {
        {"connections that could not be resumed",
         [](AblyStandIn& server, TestClock& clock, std::vector<Realtime*> members) {
             for (const char* id : {"quiet", "announcer"}) server.forgetConnections(id);
             // Both clients must have seen the drop before time moves. A retry set after the clock
             // has advanced would be due later than the new time, and nothing moves the clock
             // again.
             for (Realtime* m : members)
                 ASSERT_TRUE(waitFor([&] { return m->connection().state() == CS::disconnected; }));
             clock.advance(seconds(5)); // the disconnected-retry timeout
         }},
        {"a channel whose continuity was lost",
         [](AblyStandIn& server, TestClock&, std::vector<Realtime*>) { server.loseChannel("kivo:camera:room"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clients_.clear();
        startServer({});
        const std::string name = "kivo:camera:room";
        Realtime& quiet = client("quiet");
        Realtime& announcer = client("announcer");
        Realtime& viewer = client("viewer");
        auto quietChannel = attached(quiet, name);
        auto announcerChannel = attached(announcer, name);
        int reattaches = 0, announcements = 0;
        // This client only counts and never announces itself again, so any new enter of it has to
        // come from the channel.
        quietChannel->on(Channel::State::attached, [&](const Channel::StateChange& change) {
            if (!change.resumed) ++reattaches;
        });
        announcerChannel->on(Channel::State::attached, [&](const Channel::StateChange& change) {
            // An attach that resumed kept the presence, so announcing again would only add an
            // event.
            if (change.resumed) return;
            ++reattaches;
            // The first announcement below sends n = 1, so the first one from here is 1 + 1 = 2.
            // That value tells the listener's fresh data from the old data the channel could
            // resend.
            announcerChannel->presence().enter(json{{"n", ++announcements + 1}});
        });
        quietChannel->presence().enter(json{{"n", 1}});
        announcerChannel->presence().enter(json{{"n", 1}});
        auto watching = attached(viewer, name);
        std::vector<PresenceMessage> events;
        watching->presence().subscribe([&](const PresenceMessage& p) { events.push_back(p); });
        ASSERT_TRUE(waitFor([&] { return server_->members(name).size() == 2; }));
        // Events from here on belong to the loss; earlier ones are kept out of the count by index.
        const std::size_t before = events.size();

        ASSERT_NO_FATAL_FAILURE(c.lose(*server_, clock_, {&quiet, &announcer}));
        // Two is one attach without resume for each client. Only then do the markers go out, so
        // that they follow whatever the attach caused.
        ASSERT_TRUE(waitFor([&] { return reattaches == 2; }));
        // Each member's next presence follows whatever it sent on the attach.
        quietChannel->presence().update(json{{"marker", true}});
        announcerChannel->presence().update(json{{"marker", true}});
        // The marker closes each member's stretch of events. Once it has arrived, a second enter
        // sent before it would have been seen too.
        const auto marked = [&](const std::string& id) {
            return std::any_of(events.begin() + long(before), events.end(), [&](const PresenceMessage& p) {
                return p.clientId == id && p.data == json{{"marker", true}};
            });
        };
        ASSERT_TRUE(waitFor([&] { return marked("quiet") && marked("announcer"); }));
        for (const std::string id : {"quiet", "announcer"}) {
            SCOPED_TRACE(id);
            std::vector<PresenceMessage> again;
            // Collects what one member sent between the loss and its marker, leaving out the
            // leave. For the announcer, the events leave, enter with n = 2 and marker give a list
            // of one; an extra enter by the channel would make it two.
            for (std::size_t i = before; i < events.size(); ++i) {
                if (events[i].clientId != id || events[i].action == PresenceMessage::Action::leave) continue;
                if (events[i].data == json{{"marker", true}}) break;
                again.push_back(events[i]);
            }
            ASSERT_EQ(again.size(), 1u) << "entered once";
            EXPECT_EQ(again[0].action, PresenceMessage::Action::enter);
            EXPECT_EQ(again[0].data, (json{{"n", id == "quiet" ? 1 : 2}})) << "what it is now";
        }
    }
}

// A link that goes quiet (no heartbeats) is noticed by the idle watchdog and replaced.
TEST_P(RealtimeIntegration, IdleLinkIsDetectedAndReplaced)
{
    AblyStandIn::Options o;
    // The service promises a sign of life at this short interval, so one step of 11 seconds below
    // is far beyond it.
    o.maxIdleInterval = std::chrono::milliseconds(200);
    startServer(o);
    Realtime& a = client("camera");
    server_->silence("camera", true);
    // Frames already on their way may still count as activity: step time until it trips.
    for (int i = 0; i < 20 && a.connection().state() == CS::connected; ++i) {
        // The clock moves first, then the loop gets up to 200 ms of real time for the watchdog to
        // act. A late frame can restart the wait, hence up to 20 steps.
        clock_.advance(seconds(11));
        QtTestLoop::runUntil([&] { return a.connection().state() != CS::connected; }, std::chrono::milliseconds(200));
    }
    // The loop also ends when its steps run out, so the state still has to be checked.
    ASSERT_EQ(a.connection().state(), CS::disconnected);
    EXPECT_EQ(a.connection().errorReason()->code, 80003);
    clock_.advance(seconds(5));
    ASSERT_TRUE(waitFor([&] { return a.connection().state() == CS::connected; }));
    // The replacement link resumed the old connection; it did not start a new one.
    EXPECT_EQ(server_->stats().resumes, 1);
}

// A refused key fails the connection for good; the secret never appears in a log line, even
// with verbose logs on.
TEST_P(RealtimeIntegration, RefusedKeyFailsWithoutLeakingIt)
{
    const std::string secret = "Zq8s3cr3tSecretSecretSecretSecretSecretSe+/";
    const std::string key = "appAbc.keyXyz:" + secret;
    server_->refuseKey(key);
    std::vector<std::string> lines;
    // The sink may be called from threads other than the test's, so the list is guarded both here
    // and when it is read.
    std::mutex linesMutex;
    log::setSink([&](log::Stream, std::string_view text) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(text);
    });
    ::setenv("VELMORA_VERBOSE_LOGS", "1", 1);

    auto o = options("camera");
    o.key = key;
    // Made directly because client() expects the connection to succeed.
    Realtime c(o);
    ASSERT_TRUE(waitFor([&] { return c.connection().state() == CS::failed; }));
    EXPECT_EQ(c.connection().errorReason()->code, 40101);
    // A minute is well past the 5 seconds after which a disconnected client retries. The short run
    // of the loop then gives a wrongly set retry the chance to show up as a second refusal.
    clock_.advance(seconds(60));
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(c.connection().state(), CS::failed);
    EXPECT_EQ(server_->stats().refused, 1);

    ::unsetenv("VELMORA_VERBOSE_LOGS");
    // The sink refers to local variables, so it has to be removed before they go out of scope.
    log::setSink({});
    std::lock_guard lock(linesMutex);
    // With no lines captured, the loop below would pass without having checked anything.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // Searching for just the start of the secret also catches a line that holds a shortened
        // copy.
        EXPECT_EQ(line.find(secret.substr(0, 12)), std::string::npos) << line;
        EXPECT_EQ(line.find("Zq8s3cr3t"), std::string::npos) << line;
    }
}

// A channel the service refuses: attach fails with the service's error, and so does a publish.
TEST_P(RealtimeIntegration, RefusedChannelFailsAttachAndPublish)
{
    // This is matched as a prefix: the channel below adds "acme" to it and is refused too.
    server_->refuseChannel("kivo:studio:");
    Realtime& a = client("camera");
    auto channel = a.channel("kivo:studio:acme");
    std::optional<std::optional<Error>> attachResult;
    std::optional<std::optional<Error>> publishResult;
    // Published before any attach has been answered, so the message has to wait for the channel
    // and then fail with the channel's error; it must not be left without an answer.
    channel->publish("studio:cameraState", json{{"a", 1}}, [&](const std::optional<Error>& e) { publishResult = e; });
    channel->attach([&](const std::optional<Error>& e) { attachResult = e; });
    ASSERT_TRUE(waitFor([&] { return attachResult.has_value() && publishResult.has_value(); }));
    ASSERT_TRUE(attachResult->has_value());
    EXPECT_EQ((*attachResult)->code, 40160);
    EXPECT_EQ(channel->state(), Channel::State::failed);
    ASSERT_TRUE(publishResult->has_value());
    EXPECT_EQ((*publishResult)->code, 40160);
}

// close() says goodbye (members leave at once, long before the service's grace period),
// reports closing then closed, and destroying a connected client does the same; after that no
// callback of the destroyed client runs.
TEST_P(RealtimeIntegration, CloseAndDestructionLeaveCleanly)
{
    const std::string name = "kivo:camera:room";
    Realtime& watcher = client("watcher");
    std::vector<std::string> left;
    // Subscribing to presence is enough to attach: nothing here calls attach(), yet the channel is
    // awaited as attached. That must be done before the others enter, or their leaves could be
    // missed.
    watcher.channel(name)->presence().subscribe(PresenceMessage::Action::leave,
                                                [&](const PresenceMessage& p) { left.push_back(p.clientId); });
    ASSERT_TRUE(waitFor([&] { return watcher.channel(name)->state() == Channel::State::attached; }));

    Realtime& closing = client("closing");
    bool entered = false;
    closing.channel(name)->presence().enter(json{{"role", "viewer"}}, [&](const std::optional<Error>&) { entered = true; });
    ASSERT_TRUE(waitFor([&] { return entered; }));
    std::vector<CS> states;
    // Added when already connected, so the two states expected are those of the close alone.
    closing.connection().on([&](const Connection::StateChange& c) { states.push_back(c.current); });
    closing.close();
    ASSERT_TRUE(waitFor([&] { return left.size() == 1 && states.size() == 2; }));
    EXPECT_EQ(states, (std::vector<CS>{CS::closing, CS::closed}));
    EXPECT_EQ(closing.channel(name)->state(), Channel::State::detached);

    // Held here and not in clients_, so that the test can destroy it at a chosen moment. It is not
    // awaited either: the calls below are made while it is still connecting.
    auto dropped = std::make_unique<Realtime>(options("dropped"));
    int callbacks = 0;
    dropped->connection().on([&](const Connection::StateChange&) { ++callbacks; });
    dropped->channel(name)->presence().enter(json{{"role", "viewer"}}, [&](const std::optional<Error>&) { ++callbacks; });
    dropped->channel(name)->subscribe([&](const Message&) { ++callbacks; });
    // The closed client has left by now, so a count of one means that this client is in.
    ASSERT_TRUE(waitFor([&] { return server_->members(name).size() == 1; }));
    auto channel = dropped->channel(name); // kept past its client: must stay inert
    dropped.reset();
    // Callbacks before the destruction are allowed, so only growth from this number counts as a
    // failure. It is read before the loop runs again.
    const int before = callbacks;
    // The leave arrives although the clock has not moved, so it comes from the goodbye and not
    // from a timeout in the client.
    ASSERT_TRUE(waitFor([&] { return left.size() == 2; }));
    EXPECT_EQ(left[1], "dropped");
    // Calls on a channel whose client is gone must do nothing: they may not crash, and their
    // callbacks may not run.
    channel->publish("late", json{{"a", 1}}, [&](const std::optional<Error>&) { ++callbacks; });
    channel->attach([&](const std::optional<Error>&) { ++callbacks; });
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(callbacks, before);
}

// Clients created and destroyed at every stage of their life, and a server stopped under
// connected clients: nothing crashes, nothing runs after destruction (run under asan too).
TEST_P(RealtimeIntegration, StartStopLoops)
{
    int late = 0;
    for (int i = 0; i < 20; ++i) {
        auto c = std::make_unique<Realtime>(options("loop"));
        auto channel = c->channel("loop");
        // The callbacks share ownership of the flag, so one that runs late still reads valid
        // memory and is counted.
        auto destroyed = std::make_shared<bool>(false);
        c->connection().on([&late, destroyed](const Connection::StateChange&) { late += *destroyed ? 1 : 0; });
        channel->subscribe([&late, destroyed](const Message&) { late += *destroyed ? 1 : 0; });
        channel->publish("n", json{{"i", i}}, [&late, destroyed](const std::optional<Error>&) { late += *destroyed ? 1 : 0; });
        // Odd rounds are destroyed once attached. Even rounds are destroyed right away, with the
        // connection still being made and the publish still waiting.
        if (i % 2) QtTestLoop::runUntil([&] { return channel->state() == Channel::State::attached; }, std::chrono::seconds(5));
        // The flag is set only after this returns, so callbacks made during the destruction itself
        // are allowed. The channel is still held here and outlives its client until the end of the
        // round.
        c.reset();
        *destroyed = true;
        // Gives anything still queued for the destroyed client a chance to run and be counted.
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(2));
    }
    EXPECT_EQ(late, 0);

    for (int i = 0; i < 5; ++i) {
        Realtime& c = client("loop-" + std::to_string(i));
        server_->stop();
        // The clock stands still in this loop, so no retry comes due and the client is later
        // destroyed while disconnected.
        ASSERT_TRUE(waitFor([&] { return c.connection().state() == CS::disconnected; }));
        // The next round's client takes its options from this server, so it has to be running
        // again first.
        ASSERT_TRUE(server_->start());
        clients_.clear();
    }
}

} // namespace
} // namespace velmora::ably
