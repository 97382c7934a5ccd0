// The camera's watch presence over a connection that comes back without resuming, against the
// messaging stand-in on loopback: the stand-in keeps no dropped connection (nothing can be
// resumed) and lets its presence go at once, as the service does once a connection's state
// has expired; a viewer on the watch channel must still find the camera afterwards. The watch
// and the transport presence are entered again by their channels alone: once per member.
#include "Velmora/control/WatchPresence.h"

#include "Velmora/control/TransportPresenceEmitter.h"
#include "Velmora/control/TransportPresenceLink.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/MainQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/control/ChannelPeer.h"
#include "tests/support/qt/QtTestLoop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::AblyStandIn;
using testing::QtTestLoop;

bool waitForPresence(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

nlohmann::json decoded(const nlohmann::json& data) { return data.is_string() ? nlohmann::json::parse(data.get<std::string>()) : data; }

// A camera streaming on its room's path.
WatchPresenceFacts streamFacts()
{
    WatchPresenceFacts facts;
    facts.roomName = "acme/cam-a";
    facts.streamPath = "acme/cam-a/live";
    return facts;
}

// The camera's client of the stand-in, its timers on `clock`.
std::unique_ptr<ably::Realtime> watchCameraClient(AblyStandIn& server, TestClock& clock)
{
    ably::ClientOptions options = server.clientOptions("camera-1");
    options.clock = &clock;
    return std::make_unique<ably::Realtime>(options);
}

TEST(WatchPresenceIntegration, APresenceLostWithItsConnectionIsEnteredAgain)
{
    QtTestLoop::install();
    AblyStandIn::Options options;
    options.connectionStateTtl = std::chrono::milliseconds(0);
    options.presenceGrace = std::chrono::milliseconds(0);
    AblyStandIn server(options);
    ASSERT_TRUE(server.start());
    const std::string channel = "kivo:watch:482913";

    TestClock clock;
    auto camera = watchCameraClient(server, clock);
    WatchPresence presence("482913");
    presence.join(*camera);
    presence.announce(streamFacts());
    const auto members = [&] { return server.members(channel); };
    ASSERT_TRUE(waitForPresence([&] { return members().size() == 1; }));
    const std::string firstConnection = camera->connection().id();

    server.dropConnections("camera-1");
    ASSERT_TRUE(waitForPresence([&] { return camera->connection().state() == ably::Connection::State::disconnected; }));
    ASSERT_TRUE(waitForPresence([&] { return members().empty(); })) << "the service let the lost connection's presence go";
    clock.advance(std::chrono::seconds(5)); // the client's retry after a loss
    ASSERT_TRUE(waitForPresence([&] { return camera->connection().state() == ably::Connection::State::connected; }));
    EXPECT_NE(camera->connection().id(), firstConnection) << "a new connection, not a resumed one";
    EXPECT_EQ(server.stats().resumes, 0);

    ASSERT_TRUE(waitForPresence([&] { return members().size() == 1; })) << "the camera is on the watch channel again";
    EXPECT_EQ(members()[0].connectionId, camera->connection().id());
    // As the stand-in keeps it: the JSON text the client sent.
    const nlohmann::json data = members()[0].data;
    EXPECT_EQ((data.is_string() ? nlohmann::json::parse(data.get<std::string>()) : data).value("streamPath", ""),
              "acme/cam-a/live");
    EXPECT_TRUE(presence.hasEntered());

    // Left while away: nothing is entered again.
    presence.leave();
    ASSERT_TRUE(waitForPresence([&] { return members().empty(); }));
    server.dropConnections("camera-1");
    ASSERT_TRUE(waitForPresence([&] { return camera->connection().state() == ably::Connection::State::disconnected; }));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(waitForPresence([&] { return camera->connection().state() == ably::Connection::State::connected; }));
    test::ChannelPeer viewer(server, "viewer-1", channel);
    ASSERT_TRUE(waitForPresence([&] { return viewer.attached(); }));
    EXPECT_TRUE(members().empty());

    presence.detach();
    presence.drop();
    camera->close();
    camera.reset();
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
}

// The service refused the camera's watch enter (a passing fault): the camera enters again on
// its own once the service takes it, or viewers holding the code never find it; after a leave
// nothing is sent again.
TEST(WatchPresenceIntegration, ARefusedEnterIsSentAgainUntilTheServiceTakesIt)
{
    QtTestLoop::install();
    AblyStandIn::Options options;
    options.maxIdleInterval = std::chrono::hours(1); // the camera's clock moves by a minute
    AblyStandIn server(options);
    ASSERT_TRUE(server.start());
    const std::string channel = "kivo:watch:482913";
    TestClock clock;
    auto camera = watchCameraClient(server, clock);
    WatchPresence presence("482913");
    presence.join(*camera);
    const auto members = [&] { return server.members(channel); };

    // Time moves only once the camera has taken the refusal and set its retry (the service
    // counts a refusal as it sends it, before the camera has read it).
    test::LogCapture logs;
    const auto retriesSet = [&](int n) {
        return waitForPresence([&] { return logs.count("[Ably] presence on " + channel + " not taken") == n; });
    };
    server.refusePresence(channel, true);
    presence.announce(streamFacts());
    ASSERT_TRUE(retriesSet(1));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitForPresence([&] { return server.stats().presenceRefused == 2; })) << "not sent again";
    server.refusePresence(channel, false);
    ASSERT_TRUE(retriesSet(2));
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitForPresence([&] { return members().size() == 1; })) << "the camera never entered";
    EXPECT_EQ(decoded(members()[0].data).value("streamPath", ""), "acme/cam-a/live");

    // Refused again, then left: the leave ends the retries.
    presence.leave();
    ASSERT_TRUE(waitForPresence([&] { return members().empty(); }));
    server.refusePresence(channel, true);
    presence.announce(streamFacts());
    ASSERT_TRUE(waitForPresence([&] { return server.stats().presenceRefused == 3; }));
    server.refusePresence(channel, false);
    presence.leave();
    test::ChannelPeer late(server, "viewer-1", channel);
    ASSERT_TRUE(waitForPresence([&] { return late.attached(); }));
    clock.advance(std::chrono::seconds(60));
    bool ran = false;
    MainQueue::post([&] { ran = true; });
    ASSERT_TRUE(waitForPresence([&] { return ran; }));
    // The service answers an attach after what the client sent before it.
    bool attached = false;
    camera->channel("settle")->attach([&](const std::optional<Error>&) { attached = true; });
    ASSERT_TRUE(waitForPresence([&] { return attached; }));
    EXPECT_TRUE(members().empty()) << "entered again after the leave";

    presence.detach();
    presence.drop();
    camera->close();
    camera.reset();
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
}

// Every presence event of one channel, as a viewer of it sees them.
struct PresenceWatcher {
    PresenceWatcher(AblyStandIn& server, const std::string& channelName, bool binary)
    {
        ably::ClientOptions options = server.clientOptions("viewer-" + channelName);
        options.useBinaryProtocol = binary;
        client = std::make_unique<ably::Realtime>(options);
        channel = client->channel(channelName);
        channel->presence().subscribe([this](const ably::PresenceMessage& p) { events.push_back(p); });
    }
    /// The events of `clientId` from `from` on that are no leave.
    std::vector<ably::PresenceMessage> presentFrom(std::size_t from, const std::string& clientId) const
    {
        std::vector<ably::PresenceMessage> out;
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].clientId == clientId && events[i].action != ably::PresenceMessage::Action::leave)
                out.push_back(events[i]);
        return out;
    }
    std::unique_ptr<ably::Realtime> client;
    std::shared_ptr<ably::Channel> channel;
    std::vector<ably::PresenceMessage> events;
};

// A client of the stand-in that comes back on its own, soon after a loss.
ably::ClientOptions returningClient(const AblyStandIn& server, const std::string& clientId, bool binary)
{
    ably::ClientOptions o = server.clientOptions(clientId);
    o.useBinaryProtocol = binary;
    o.disconnectedRetryTimeout = 0.05;
    return o;
}

// The transport emitter's messaging links, to the stand-in.
TransportPresenceLinkFactory linksTo(const AblyStandIn& server, bool binary)
{
    return [&server, binary](const std::string&, const std::string& clientId, const std::string& channel) {
        return makeAblyTransportPresenceLinkWith(returningClient(server, clientId, binary), channel);
    };
}

// A camera streaming live, in control session S1.
TransportPresenceEmitter::Update liveUpdate()
{
    TransportPresenceEmitter::Update update;
    update.transportPath = "/acme/cam-a/live";
    update.streaming = true;
    update.controlRoom = "acme/cam-a";
    update.controlSessionID = "S1";
    update.controlClientID = "camera-1";
    return update;
}

class PresenceReentry : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Formats, PresenceReentry, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "msgpack" : "json"); });

// After a connection that could not be resumed, or a channel whose continuity the service
// lost, the camera's watch presence and its transport presence (each through the app's own
// code: WatchPresence, the transport emitter over its messaging link) are each entered exactly
// once, with what they last announced. A second enter shows as an update before the next
// announcement.
TEST_P(PresenceReentry, WatchAndTransportPresenceAreEnteredOnceAgain)
{
    QtTestLoop::install();
    const bool binary = GetParam();
    const std::string watchChannel = "kivo:watch:482913";
    const std::string transportChannel = "kivo-transport/acme";
    struct Case {
        const char* what;
        std::function<void(AblyStandIn&, const std::vector<std::string>&)> lose;
    };
    const std::vector<Case> cases = {
        {"connections that could not be resumed",
         [](AblyStandIn& server, const std::vector<std::string>& ids) {
             for (const auto& id : ids) server.forgetConnections(id);
         }},
        {"channels whose continuity was lost",
         [&](AblyStandIn& server, const std::vector<std::string>&) {
             server.loseChannel(watchChannel);
             server.loseChannel(transportChannel);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AblyStandIn server;
        ASSERT_TRUE(server.start());
        PresenceWatcher watchViewer(server, watchChannel, binary);
        PresenceWatcher transportViewer(server, transportChannel, binary);

        auto camera = std::make_unique<ably::Realtime>(returningClient(server, "camera-1", binary));
        WatchPresence watch("482913");
        watch.join(*camera);
        WatchPresenceFacts facts = streamFacts();
        watch.announce(facts);

        TransportPresenceEmitter transport("app.key:secret", linksTo(server, binary));
        auto update = liveUpdate();
        transport.update(update);
        const std::string emitterId = transport.clientId();
        ASSERT_TRUE(waitForPresence([&] {
            return transport.isEntered() && !watchViewer.presentFrom(0, "camera-1").empty() &&
                   !transportViewer.presentFrom(0, emitterId).empty();
        })) << "the viewers see both entered";
        const std::size_t watchFrom = watchViewer.events.size(), transportFrom = transportViewer.events.size();

        ASSERT_NO_FATAL_FAILURE(c.lose(server, {"camera-1", emitterId}));
        ASSERT_TRUE(waitForPresence([&] {
            return !watchViewer.presentFrom(watchFrom, "camera-1").empty() &&
                   !transportViewer.presentFrom(transportFrom, emitterId).empty();
        })) << "not entered again";
        // The next announcement of each follows whatever it sent on the attach.
        facts.streamPath = "acme/cam-a/next";
        watch.announce(facts);
        update.controlSessionID = "S2";
        transport.update(update);
        const auto announced = [](const std::vector<ably::PresenceMessage>& events, const char* key, const char* value) {
            return std::any_of(events.begin(), events.end(),
                               [&](const ably::PresenceMessage& p) { return decoded(p.data).value(key, "") == value; });
        };
        ASSERT_TRUE(waitForPresence([&] {
            return announced(watchViewer.presentFrom(watchFrom, "camera-1"), "streamPath", "acme/cam-a/next") &&
                   announced(transportViewer.presentFrom(transportFrom, emitterId), "controlSessionID", "S2");
        }));

        const auto watchAgain = watchViewer.presentFrom(watchFrom, "camera-1");
        ASSERT_EQ(watchAgain.size(), 2u) << "the watch presence entered once, then the next announcement";
        EXPECT_EQ(watchAgain[0].action, ably::PresenceMessage::Action::enter);
        EXPECT_EQ(decoded(watchAgain[0].data).value("streamPath", ""), "acme/cam-a/live") << "what it last announced";
        const auto transportAgain = transportViewer.presentFrom(transportFrom, emitterId);
        ASSERT_EQ(transportAgain.size(), 2u) << "the transport presence entered once, then the next announcement";
        EXPECT_EQ(transportAgain[0].action, ably::PresenceMessage::Action::enter);
        EXPECT_EQ(decoded(transportAgain[0].data).value("controlSessionID", ""), "S1") << "what it last announced";
        EXPECT_EQ(decoded(transportAgain[0].data).value("state", ""), "live");

        transport.leave();
        watch.detach();
        watch.drop();
        camera->close();
        camera.reset();
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
}

// An announcement the service did not take is sent again once after a connection that could
// not be resumed: one it refused by the transport emitter, which heard of the refusal and owes
// it; one still unanswered when the connection was lost by the connection, which sends it
// again on the new one. The channel's own entering again would come on top of either (what the
// service never held, or the same announcement twice): a second event for one announcement.
TEST_P(PresenceReentry, AnAnnouncementNotTakenIsSentAgainOnceAfterTheConnectionComesBack)
{
    QtTestLoop::install();
    const bool binary = GetParam();
    const std::string transportChannel = "kivo-transport/acme";
    struct Case {
        const char* what;
        bool refused; // else unanswered
    };
    for (const Case& c : {Case{"refused", true}, Case{"unanswered", false}}) {
        SCOPED_TRACE(c.what);
        AblyStandIn server;
        ASSERT_TRUE(server.start());
        PresenceWatcher viewer(server, transportChannel, binary);
        TransportPresenceEmitter transport("app.key:secret", linksTo(server, binary));
        auto update = liveUpdate();
        const auto lastSession = [&](const std::string& clientId, std::size_t from) {
            const auto events = viewer.presentFrom(from, clientId);
            return events.empty() ? std::string() : decoded(events.back().data).value("controlSessionID", "");
        };

        std::string emitterId;
        std::size_t from = 0;
        if (c.refused) {
            server.refusePresence(transportChannel, true);
            transport.update(update);
            emitterId = transport.clientId();
            ASSERT_TRUE(waitForPresence([&] { return server.stats().presenceRefused == 1; })) << "the enter was refused";
            server.refusePresence(transportChannel, false);
            ASSERT_FALSE(transport.isEntered());
            server.forgetConnections(emitterId);
        } else {
            transport.update(update);
            emitterId = transport.clientId();
            ASSERT_TRUE(waitForPresence([&] { return transport.isEntered() && lastSession(emitterId, 0) == "S1"; }));
            // The service takes the update but its answer never comes: the connection is lost first.
            server.silence(emitterId, true);
            update.controlSessionID = "S2";
            transport.update(update);
            ASSERT_TRUE(waitForPresence([&] { return lastSession(emitterId, 0) == "S2"; }));
            from = viewer.events.size();
            server.silence(emitterId, false);
            server.forgetConnections(emitterId);
        }
        const std::string wanted = update.controlSessionID;
        ASSERT_TRUE(waitForPresence([&] { return lastSession(emitterId, from) == wanted; })) << "not entered after the reconnect";
        // The next announcement follows whatever the reconnect sent.
        update.controlSessionID = "S3";
        transport.update(update);
        ASSERT_TRUE(waitForPresence([&] { return lastSession(emitterId, from) == "S3"; }));
        const auto events = viewer.presentFrom(from, emitterId);
        ASSERT_EQ(events.size(), 2u) << "entered once, then the next announcement";
        EXPECT_EQ(events[0].action, ably::PresenceMessage::Action::enter);
        EXPECT_EQ(decoded(events[0].data).value("controlSessionID", ""), wanted);
        EXPECT_EQ(server.stats().presenceRefused, c.refused ? 1 : 0);
        EXPECT_TRUE(transport.isEntered());

        transport.leave();
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
}

} // namespace
} // namespace velmora
