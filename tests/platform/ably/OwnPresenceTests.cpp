// This client's kept presence against the messaging stand-in on loopback: an announcement the
// service refused is sent again, later each time up to a bound, with the latest data, until it
// is taken; a leave, a stop or a detached channel ends the retries.
#include "Velmora/platform/ably/OwnPresence.h"

#include "Velmora/platform/ably/Realtime.h"
#include "base/MainQueue.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace velmora::ably {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::AblyStandIn;
using testing::QtTestLoop;

bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

json decoded(const json& data) { return data.is_string() ? json::parse(data.get<std::string>()) : data; }

// One client of the stand-in on a test clock, on one channel whose presence the stand-in
// refuses until told otherwise.
struct Fixture {
    Fixture()
    {
        QtTestLoop::install();
        // The client's test clock moves by minutes: a service that stays quiet that long is
        // still there.
        AblyStandIn::Options options;
        options.maxIdleInterval = std::chrono::hours(1);
        server = std::make_unique<AblyStandIn>(options);
        EXPECT_TRUE(server->start());
        ClientOptions o = server->clientOptions("camera-1");
        o.clock = &clock;
        client = std::make_unique<Realtime>(o);
        channel = client->channel(name);
        server->refusePresence(name, true);
    }
    ~Fixture()
    {
        client->close();
        channel.reset();
        client.reset();
        server.reset();
        QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    int refused() const { return server->stats().presenceRefused; }
    std::vector<PresenceMessage> members() const { return server->members(name); }
    // What the client was due to send by now has been answered, and the answers read (a refusal's
    // retry set): retries due are posted to the main queue before the marker, and the service
    // answers an attach after what the client sent before it. The service counts a refusal as
    // it sends it: time moves only after a settle, or a retry may be set past the moved clock.
    void settle()
    {
        bool ran = false;
        MainQueue::post([&] { ran = true; });
        ASSERT_TRUE(waitFor([&] { return ran; }));
        bool attached = false;
        client->channel("settle-" + std::to_string(++settles))->attach([&](const std::optional<Error>&) { attached = true; });
        ASSERT_TRUE(waitFor([&] { return attached; }));
    }

    const std::string name = "kivo:watch:482913";
    int settles = 0;
    TestClock clock;
    std::unique_ptr<AblyStandIn> server;
    std::unique_ptr<Realtime> client;
    std::shared_ptr<Channel> channel;
};

TEST(OwnPresence, ARefusedEnterIsSentAgainLaterEachTimeUpToABoundUntilTaken)
{
    Fixture f;
    OwnPresence own(1s, 4s);
    own.enter(f.channel, {{"n", 1}});
    ASSERT_TRUE(waitFor([&] { return f.refused() == 1; }));
    f.settle(); // the client has read the refusal and set its retry before time moves
    int refusals = 1;
    for (const auto delay : {1s, 2s, 4s, 4s}) {
        SCOPED_TRACE(delay.count());
        f.clock.advance(delay - 10ms);
        f.settle();
        EXPECT_EQ(f.refused(), refusals) << "sent again before its back-off";
        f.clock.advance(10ms);
        ASSERT_TRUE(waitFor([&] { return f.refused() == refusals + 1; }));
        f.settle();
        ++refusals;
    }
    f.server->refusePresence(f.name, false);
    f.clock.advance(4s);
    ASSERT_TRUE(waitFor([&] { return f.members().size() == 1; }));
    EXPECT_EQ(decoded(f.members()[0].data).value("n", 0), 1);
    f.clock.advance(60s);
    f.settle();
    EXPECT_EQ(f.refused(), refusals);
    EXPECT_FALSE(own.isRetrying());
}

// The retry carries the latest data wanted; it enters while the service never took this
// client's presence, and updates once it did.
TEST(OwnPresence, TheRetrySendsTheLatestDataAsAnEnterOrAnUpdate)
{
    struct Case {
        const char* what;
        bool takenFirst;
        PresenceMessage::Action expected;
    };
    for (const Case& c : {Case{"never taken", false, PresenceMessage::Action::enter},
                          Case{"taken, then an update refused", true, PresenceMessage::Action::update}}) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::vector<PresenceMessage> seen;
        auto viewerOptions = f.server->clientOptions("viewer-1");
        Realtime viewer(viewerOptions);
        auto watched = viewer.channel(f.name);
        watched->presence().subscribe([&](const PresenceMessage& p) { seen.push_back(p); });
        ASSERT_TRUE(waitFor([&] { return watched->state() == Channel::State::attached; }));

        OwnPresence own(1s, 4s);
        if (c.takenFirst) {
            f.server->refusePresence(f.name, false);
            own.enter(f.channel, {{"n", 1}});
            ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
            f.server->refusePresence(f.name, true);
            own.update(f.channel, {{"n", 2}});
            ASSERT_TRUE(waitFor([&] { return f.refused() == 1; }));
        } else {
            own.enter(f.channel, {{"n", 1}});
            own.update(f.channel, {{"n", 2}});
            ASSERT_TRUE(waitFor([&] { return f.refused() == 2; }));
        }
        own.update(f.channel, {{"n", 3}});
        ASSERT_TRUE(waitFor([&] { return f.refused() == (c.takenFirst ? 2 : 3); }));
        f.settle();
        f.server->refusePresence(f.name, false);
        const std::size_t before = seen.size();
        f.clock.advance(1s);
        ASSERT_TRUE(waitFor([&] { return seen.size() == before + 1; }));
        EXPECT_EQ(seen.back().action, c.expected);
        EXPECT_EQ(decoded(seen.back().data).value("n", 0), 3);
        viewer.close();
    }
}

TEST(OwnPresence, ALeaveAStopOrADetachEndsTheRetries)
{
    enum class End { leave, stop, detach };
    for (const End end : {End::leave, End::stop, End::detach}) {
        SCOPED_TRACE(static_cast<int>(end));
        Fixture f;
        OwnPresence own(1s, 4s);
        own.enter(f.channel, {{"n", 1}});
        ASSERT_TRUE(waitFor([&] { return f.refused() == 1; }));
        f.settle(); // the retry is set: the end has one to cancel
        f.server->refusePresence(f.name, false);
        switch (end) {
        case End::leave: own.leave(f.channel); break;
        case End::stop: own.stop(); break;
        case End::detach: // the owner detaches without a word: the channel's state ends it
            f.channel->detach();
            ASSERT_TRUE(waitFor([&] { return f.channel->state() == Channel::State::detached; }));
            break;
        }
        f.clock.advance(60s);
        f.settle();
        EXPECT_EQ(f.refused(), 1);
        EXPECT_TRUE(f.members().empty());
        EXPECT_FALSE(own.isRetrying());
        if (end == End::detach) {
            EXPECT_EQ(f.channel->state(), Channel::State::detached) << "attached again by a retry";
        }
    }
}

} // namespace
} // namespace velmora::ably
