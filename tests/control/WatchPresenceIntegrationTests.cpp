// The camera's watch presence over a connection that comes back without resuming, against the
// messaging stand-in on loopback: the stand-in keeps no dropped connection (nothing can be
// resumed) and lets its presence go at once, as the service does once a connection's state
// has expired; a viewer on the watch channel must still find the camera afterwards.
#include "Velmora/control/WatchPresence.h"

#include "Velmora/platform/ably/Realtime.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/control/ChannelPeer.h"
#include "tests/support/qt/QtTestLoop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::AblyStandIn;
using testing::QtTestLoop;

bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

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
    ably::ClientOptions cameraOptions = server.clientOptions("camera-1");
    cameraOptions.clock = &clock;
    auto camera = std::make_unique<ably::Realtime>(cameraOptions);
    WatchPresence presence("482913");
    presence.join(*camera);
    WatchPresenceFacts facts;
    facts.roomName = "acme/cam-a";
    facts.streamPath = "acme/cam-a/live";
    presence.announce(facts);
    const auto members = [&] { return server.members(channel); };
    ASSERT_TRUE(waitFor([&] { return members().size() == 1; }));
    const std::string firstConnection = camera->connection().id();

    server.dropConnections("camera-1");
    ASSERT_TRUE(waitFor([&] { return camera->connection().state() == ably::Connection::State::disconnected; }));
    ASSERT_TRUE(waitFor([&] { return members().empty(); })) << "the service let the lost connection's presence go";
    clock.advance(std::chrono::seconds(5)); // the client's retry after a loss
    ASSERT_TRUE(waitFor([&] { return camera->connection().state() == ably::Connection::State::connected; }));
    EXPECT_NE(camera->connection().id(), firstConnection) << "a new connection, not a resumed one";
    EXPECT_EQ(server.stats().resumes, 0);

    ASSERT_TRUE(waitFor([&] { return members().size() == 1; })) << "the camera is on the watch channel again";
    EXPECT_EQ(members()[0].connectionId, camera->connection().id());
    // As the stand-in keeps it: the JSON text the client sent.
    const nlohmann::json data = members()[0].data;
    EXPECT_EQ((data.is_string() ? nlohmann::json::parse(data.get<std::string>()) : data).value("streamPath", ""),
              "acme/cam-a/live");
    EXPECT_TRUE(presence.hasEntered());

    // Left while away: nothing is entered again.
    presence.leave();
    ASSERT_TRUE(waitFor([&] { return members().empty(); }));
    server.dropConnections("camera-1");
    ASSERT_TRUE(waitFor([&] { return camera->connection().state() == ably::Connection::State::disconnected; }));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(waitFor([&] { return camera->connection().state() == ably::Connection::State::connected; }));
    test::ChannelPeer viewer(server, "viewer-1", channel);
    ASSERT_TRUE(waitFor([&] { return viewer.attached(); }));
    EXPECT_TRUE(members().empty());

    presence.detach();
    presence.drop();
    camera->close();
    camera.reset();
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
}

} // namespace
} // namespace velmora
