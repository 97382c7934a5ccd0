/*
 * Drives a presence emitter through fake links that record each call and hold its answer until the
 * test gives one. A test passes update() a whole snapshot, checks what links.calls gained, then
 * settles the call with links.answer(), or refuses it with answer(false). While an enter or update
 * is unanswered, a newer snapshot for the same tenant waits, so a missing answer() in a test holds
 * back later sends. Retries depend on a clock moved by hand and arrive through the main queue,
 * which has to be drained after each advance.
 */
#include "Velmora/control/TransportPresenceEmitter.h"

#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/control/FakeTransportPresenceLinks.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeLinks;

class TransportPresenceEmitterTest : public ::testing::Test {
protected:
    // The complete snapshot that the tests vary one field at a time. playbackURL is set only when
    // streaming, which lets PresenceData check that the key is absent from an idle announcement.
    TransportPresenceEmitter::Update live(bool streaming = true)
    {
        TransportPresenceEmitter::Update u;
        u.transportPath = "/acme/cam-a/live";
        u.streaming = streaming;
        u.displayName = "studio-mac";
        u.playbackURL = streaming ? std::optional<std::string>("https://play/acme/whep") : std::nullopt;
        u.controlRoom = "acme/cam-a";
        u.controlSessionID = "S1";
        u.controlClientID = "kivo-camera-x-1";
        return u;
    }
    // The emitter is built from the clock and the links, so both must be declared before it;
    // members are destroyed in reverse order, so it also goes first.
    TestClock clock;
    FakeLinks links;
    TransportPresenceEmitter emitter{"app.key:secret", links.factory(), clock};
};

TEST_F(TransportPresenceEmitterTest, EntersOnceThenUpdatesOnlyOnStateOrControlChange)
{
    emitter.update(live(false));
    links.answer();
    emitter.update(live(false));
    EXPECT_EQ(links.names(), (std::vector<std::string>{"enter"})) << "the same state twice";

    auto renamed = live(false);
    renamed.displayName = "other";
    // No answer() follows, because no call is out.
    emitter.update(renamed);
    EXPECT_EQ(links.calls.size(), 1u) << "a new display name alone is not sent";

    emitter.update(live(true));
    links.answer();
    ASSERT_EQ(links.names(), (std::vector<std::string>{"enter", "update"}));
    EXPECT_EQ(links.calls[1].data["state"], "live");

    // The state stays live, so the session ID is the only difference that can cause the third
    // call.
    auto reconnected = live(true);
    reconnected.controlSessionID = "S2";
    emitter.update(reconnected);
    links.answer();
    EXPECT_EQ(links.calls.size(), 3u) << "a new control session is sent";
    EXPECT_EQ(links.calls[2].data["controlSessionID"], "S2");
}

TEST_F(TransportPresenceEmitterTest, PresenceData)
{
    auto u = live(true);
    // Recording takes precedence over live while streaming; without a stream it has no effect, as
    // the second emitter shows.
    u.recording = true;
    emitter.update(u);
    ASSERT_EQ(links.calls.size(), 1u);
    // A reference into links.calls, so it is read before the second emitter adds its own call.
    const json& d = links.calls[0].data;
    EXPECT_EQ(links.calls[0].channel, "kivo-transport/acme");
    EXPECT_EQ(d["state"], "recording");
    EXPECT_EQ(d["sessionName"], "acme");
    EXPECT_EQ(d["participantId"], emitter.clientId());
    EXPECT_EQ(d["deviceType"], "mac");
    EXPECT_EQ(d["role"], "guest");
    EXPECT_EQ(d["transportPath"], "/acme/cam-a/live");
    EXPECT_EQ(d["playbackURL"], "https://play/acme/whep");
    EXPECT_EQ(d["transportActive"], true);
    EXPECT_EQ(d["controlRoom"], "acme/cam-a");
    EXPECT_EQ(d["controlClientID"], "kivo-camera-x-1");
    EXPECT_TRUE(d["timestamp"].is_number_integer());
    // Eleven fields are checked by name above; the count makes a field added or dropped elsewhere
    // fail too.
    EXPECT_EQ(d.size(), 13u);

    TransportPresenceEmitter second{"k", links.factory(), clock};
    auto idle = live(false);
    idle.recording = true;
    second.update(idle);
    EXPECT_EQ(links.calls.back().data["state"], "idle") << "recording without a stream is idle";
    EXPECT_FALSE(links.calls.back().data.contains("playbackURL"));
}

TEST_F(TransportPresenceEmitterTest, FailedEnterIsTriedAgainOnTheNextUpdateAndOnReconnect)
{
    emitter.update(live(true));
    links.answer(false);
    EXPECT_FALSE(emitter.isEntered());
    // After a good answer this identical snapshot would be dropped. The refusal leaves it owed,
    // and as an enter, since the presence was never taken.
    emitter.update(live(true));
    EXPECT_EQ(links.names(), (std::vector<std::string>{"enter", "enter"})) << "same state, still owed";
    links.answer(false);

    ASSERT_TRUE(links.reconnected);
    links.reconnect();
    EXPECT_EQ(links.names().back(), "enter");
    links.answer();
    EXPECT_TRUE(emitter.isEntered());
    links.reconnect();
    EXPECT_EQ(links.calls.size(), 3u) << "nothing owed after a good enter";
}

// Everything the main queue holds by now has run (a retry the clock made due among it).
void runPosted()
{
    testing::QtTestLoop::install();
    bool ran = false;
    MainQueue::post([&] { ran = true; });
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(testing::QtTestLoop::runUntil([&] { return ran; }, std::chrono::seconds(30)));
}

// The service refused the announcement and nothing else happens (no update, no reconnect): it
// is sent again by itself, later each time up to a bound, until the service takes it; a leave
// ends the retries.
TEST_F(TransportPresenceEmitterTest, ARefusedAnnouncementIsTriedAgainAfterABackOffUntilTaken)
{
    using namespace std::chrono_literals;
    emitter.update(live(true));
    std::size_t sent = 1;
    // The wait doubles from 1 s, and what would be 32 s is held at 30 s; the second 30 s shows
    // that the bound stays.
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        SCOPED_TRACE(delay.count());
        // The refusal has to land before the clock moves, as the back-off counts from it. For the
        // 4 s row, 3999 ms bring no send and 1 ms more brings one.
        links.answer(false);
        clock.advance(delay - 1ms);
        runPosted();
        EXPECT_EQ(links.calls.size(), sent) << "sent again before its back-off";
        clock.advance(1ms);
        runPosted();
        ASSERT_EQ(links.calls.size(), ++sent) << "not sent again";
        EXPECT_EQ(links.names().back(), "enter");
    }
    links.answer();
    EXPECT_TRUE(emitter.isEntered());
    clock.advance(60s);
    runPosted();
    EXPECT_EQ(links.calls.size(), sent) << "taken: nothing more";

    // A refused update waits its first back-off again; a leave before it ends it.
    emitter.update(live(false));
    // The success in between has reset the back-off, so this waits 1 s and not 30 s. The retry is
    // an update because the earlier enter still holds.
    links.answer(false);
    clock.advance(1s);
    runPosted();
    ASSERT_EQ(links.names().back(), "update");
    links.answer(false);
    emitter.leave();
    // Counted after leave(), since the leave is itself recorded as a call. The 60 s that follow
    // exceed the longest back-off, so a retry still pending would show.
    const std::size_t left = links.calls.size();
    clock.advance(60s);
    runPosted();
    EXPECT_EQ(links.calls.size(), left) << "sent after the leave";
}

// A connection that comes back without resuming has lost the presence: the link enters the
// latest announcement again itself, so the emitter, confirmed, sends nothing of its own (a
// second enter on top of the link's), and an answer out while the link was away still counts.
TEST_F(TransportPresenceEmitterTest, AReconnectSendsOnlyWhatIsOwed)
{
    emitter.update(live(false));
    links.answer();
    emitter.update(live(true));
    links.answer();
    ASSERT_EQ(links.names(), (std::vector<std::string>{"enter", "update"}));
    links.reconnect();
    EXPECT_EQ(links.calls.size(), 2u) << "confirmed: the link enters it again";

    auto newSession = live(true);
    newSession.controlSessionID = "S2";
    emitter.update(newSession);
    links.reconnect(); // while the update is out
    EXPECT_EQ(links.calls.size(), 3u) << "nothing sent over a call still out";
    links.answer();
    EXPECT_TRUE(emitter.isEntered());
    links.reconnect();
    EXPECT_EQ(links.calls.size(), 3u) << "the answer from before the reconnect confirmed it";
}

TEST_F(TransportPresenceEmitterTest, FailedUpdateIsTriedAgain)
{
    // With the enter taken, a refused update is owed as another update, not as a new enter.
    emitter.update(live(false));
    links.answer();
    emitter.update(live(true));
    links.answer(false);
    emitter.update(live(true));
    EXPECT_EQ(links.names(), (std::vector<std::string>{"enter", "update", "update"}));
    links.answer();
    emitter.update(live(true));
    EXPECT_EQ(links.calls.size(), 3u);
}

TEST_F(TransportPresenceEmitterTest, UpdateWhileACallIsOutSendsTheLatestAfterIt)
{
    emitter.update(live(false));
    // Held back while the enter is out, then sent by the answer itself with no further update()
    // call.
    emitter.update(live(true));
    EXPECT_EQ(links.calls.size(), 1u);
    links.answer();
    ASSERT_EQ(links.names(), (std::vector<std::string>{"enter", "update"}));
    EXPECT_EQ(links.calls[1].data["state"], "live");
}

TEST_F(TransportPresenceEmitterTest, LeavesWhenAnythingNeededIsMissingAndOnTenantChange)
{
    emitter.update(live(true));
    links.answer();
    auto otherTenant = live(true);
    // The tenant changes from acme to beta, and with it the channel, so the old link is closed and
    // a second one made.
    otherTenant.transportPath = "beta/cam/live";
    emitter.update(otherTenant);
    ASSERT_EQ(links.names(), (std::vector<std::string>{"enter", "close+leave", "enter"}));
    EXPECT_EQ(links.calls[2].channel, "kivo-transport/beta");
    EXPECT_EQ(links.made, 2);
    links.answer();

    for (auto change : std::vector<std::function<void(TransportPresenceEmitter::Update&)>>{
             [](auto& u) { u.transportPath = "///"; },
             [](auto& u) { u.transportPath.reset(); },
             [](auto& u) { u.controlRoom.clear(); },
             [](auto& u) { u.controlClientID.clear(); },
         }) {
        // Each row starts from a complete, entered snapshot, so the leave comes from its one
        // change. The first row also crosses back from beta to acme.
        emitter.update(live(true));
        if (!links.answers.empty()) links.answer();
        auto u = live(true);
        change(u);
        emitter.update(u);
        EXPECT_FALSE(emitter.hasClient());
        EXPECT_EQ(links.names().back(), "close+leave");
    }
}

TEST_F(TransportPresenceEmitterTest, SilentWithoutAKey)
{
    TransportPresenceEmitter silent{"", links.factory(), clock};
    // The snapshot is complete and streaming, yet no link is even requested.
    silent.update(live(true));
    EXPECT_EQ(links.made, 0);
}

TEST(TransportPresenceEmitterTenant, FirstNonEmptyPiece)
{
    // Leading slashes are skipped. A path with no piece gives no tenant, which is why "///" makes
    // the emitter leave above.
    EXPECT_EQ(TransportPresenceEmitter::tenant("/acme/x"), "acme");
    EXPECT_EQ(TransportPresenceEmitter::tenant("acme"), "acme");
    EXPECT_EQ(TransportPresenceEmitter::tenant("//"), std::nullopt);
    EXPECT_EQ(TransportPresenceEmitter::tenant(""), std::nullopt);
}

} // namespace
} // namespace velmora
