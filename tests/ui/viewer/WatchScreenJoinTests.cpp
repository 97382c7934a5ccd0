// A joined session's viewer asks to join the camera's conversation: the screen opens the
// conversation's lobby on a connection of its own, and the camera's side is our own
// TwoWayCamera as host, linked to it through two stand-in channels (each side's messages and
// presence reach the other under the sender's client id, as the service delivers them).

#include "tests/ui/viewer/WatchJoinFixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::JoinFixture;
using test::cameraID;

TEST(WatchScreenJoin, TheCameraAcceptsTheViewerIntoItsConversation)
{
    JoinFixture f;
    WatchScreenModel& m = f.open();
    ASSERT_EQ(f.callNetwork.connections.size(), 1u) << "the conversation has a connection of its own";
    EXPECT_NE(f.viewerID(), m.chat().clientId());
    EXPECT_FALSE(m.canOfferJoin()) << "no join before the camera's lobby takes requests";
    f.startHost();
    ASSERT_TRUE(m.canOfferJoin());

    m.setChoosingJoin(true);
    m.requestJoin(true);
    EXPECT_FALSE(m.canOfferJoin()) << "one request at a time";
    EXPECT_EQ(m.joinNote(), "Waiting for the creator\u2026");
    ASSERT_TRUE(f.host->pendingJoin);
    EXPECT_EQ(f.host->pendingJoin->sender, f.viewerID());
    EXPECT_TRUE(f.host->pendingJoin->camera);

    ASSERT_TRUE(f.host->acceptJoin());
    ASSERT_TRUE(f.host->beginCall());
    MainQueue::drain();
    EXPECT_TRUE(m.conversation().callActive());
    EXPECT_EQ(m.conversation().peerID(), cameraID);
    EXPECT_TRUE(m.state().promotingToCall);
    EXPECT_TRUE(m.state().handedOff);
    ASSERT_EQ(f.approved.size(), 1u);
    EXPECT_EQ(f.approved[0].hostCode, "123456");
    EXPECT_EQ(f.approved[0].hostRoom, "acme/cam-a");
    EXPECT_FALSE(f.approved[0].isHost);
    EXPECT_TRUE(f.approved[0].joinedFromShare);
    EXPECT_FALSE(m.canOfferJoin());

    // The screen is the call's only face: going away, it ends the call ("left" to the camera)
    // and closes the call's connection, so nothing of the viewer goes on to the camera unseen.
    m.handleDisappear();
    EXPECT_FALSE(m.conversation().callActive());
    EXPECT_FALSE(f.host->callActive()) << "the camera was told";
    EXPECT_TRUE(f.callNetwork.last().closed);
}

TEST(WatchScreenJoin, ADeclinedViewerIsToldAndMayAskAgain)
{
    JoinFixture f;
    WatchScreenModel& m = f.open();
    f.startHost();
    m.requestJoin(false);
    ASSERT_TRUE(f.host->pendingJoin);
    EXPECT_FALSE(f.host->pendingJoin->camera);
    f.host->declineJoin();
    MainQueue::drain();
    EXPECT_EQ(m.state().joinError, WatchScreenModel::joinDeclinedText);
    EXPECT_EQ(m.joinNote(), WatchScreenModel::joinDeclinedText);
    EXPECT_TRUE(m.controlsPinned()) << "the answer stays on screen until it is read";
    EXPECT_FALSE(m.state().promotingToCall);
    EXPECT_TRUE(f.approved.empty());
    ASSERT_TRUE(m.canOfferJoin());

    m.setChoosingJoin(true);
    EXPECT_EQ(m.state().joinError, std::nullopt);
    m.requestJoin(false);
    EXPECT_TRUE(f.host->pendingJoin) << "a second request reaches the camera";
}

TEST(WatchScreenJoin, TheConversationEndsWithTheViewing)
{
    const struct {
        const char* how;
        std::function<void(JoinFixture&, WatchScreenModel&)> end;
    } cases[] = {
        {"screen goes away", [](JoinFixture&, WatchScreenModel& m) { m.handleDisappear(); }},
        {"share ended", [](JoinFixture& f, WatchScreenModel&) { f.cameraSays("acme/cam-a", {{"sharingState", "ended"}}); }},
        {"screen made inactive", [](JoinFixture&, WatchScreenModel& m) { m.setActive(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        JoinFixture f;
        WatchScreenModel& m = f.open();
        f.cameraPresent("acme/cam-a");
        f.startHost();
        m.requestJoin(false);
        ASSERT_TRUE(f.host->pendingJoin);
        c.end(f, m);
        f.advance(std::chrono::milliseconds(100));
        EXPECT_FALSE(f.host->pendingJoin) << "the request was withdrawn";
        EXPECT_TRUE(f.callNetwork.last().closed) << "the conversation's connection closed";
        EXPECT_FALSE(m.conversation().lobby());
    }
}

TEST(WatchScreenJoin, AFeedFoundOnTheScreenOpensNoConversation)
{
    test::WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.handleAppear();
    m.play("kivo-camera/acme/cam-a/live", true);
    EXPECT_TRUE(f.callNetwork.connections.empty());
    EXPECT_FALSE(m.conversation().lobby());
}

} // namespace
} // namespace velmora
