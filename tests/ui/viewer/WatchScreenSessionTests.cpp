// A joined viewing session follows the camera's sharing state (pause, resume, end and the
// close after it) and checks the share's status at the camera-share service.

#include "tests/ui/viewer/WatchScreenFixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::WatchScreenFixture;
using namespace std::chrono_literals;

// The room that follows from the stream path when no chat room is given:
// "kivo-camera/studio-a/live" loses its prefix and its "/live". Camera presence and messages have
// to go to this room to reach the model.
const std::string studioRoom = "studio-a";

// The close callback captures this fixture, so it must stay in place while the model can still
// call it. `closes` counts the calls, which lets a test tell one close from several.
struct JoinedSession : WatchScreenFixture {
    WatchScreenModel& open(std::optional<std::string> code = "123456")
    {
        WatchScreenModel& m = make({.initialStreamPath = "kivo-camera/studio-a/live",
                                    .initialShareCode = std::move(code),
                                    .onClose = [this] { ++closes; }});
        // Appearing starts the player and joins the chat; the camera is announced after that, so
        // its presence arrives on a channel the model already listens to.
        m.handleAppear();
        cameraPresent(studioRoom);
        return m;
    }
    int closes = 0;
};

TEST(WatchScreenSession, APauseShorterThanHalfASecondKeepsTheStreamALongerOneReleasesIt)
{
    // The two pauses lie on either side of the 500 ms limit: after 300 ms the old player must
    // still be there, after 800 ms it must be gone.
    for (auto pause : {300ms, 800ms}) {
        JoinedSession f;
        WatchScreenModel& m = f.open();
        auto first = f.player();
        f.cameraSays(studioRoom, {{"sharingState", "paused"}});
        EXPECT_TRUE(m.state().streamEnded);
        EXPECT_EQ(m.state().viewerSharingState, CameraSharingState::paused);
        f.advance(pause);
        EXPECT_EQ(f.player() == nullptr, pause > 500ms);
        f.cameraSays(studioRoom, {{"sharingState", "live"}});
        EXPECT_FALSE(m.state().streamEnded);
        // Two players are expected for both pauses, so going live makes a new one even when the
        // old one was never released.
        ASSERT_EQ(f.players.size(), 2u) << "the stream restarts in place";
        EXPECT_NE(f.player(), first);
        EXPECT_EQ(f.players[1].streamIDs, f.players[0].streamIDs);
        EXPECT_EQ(f.network.connections.size(), 1u) << "the chat stays connected";
        // After the 300 ms pause the release would fall due 200 ms into this second; left pending,
        // it would take down the new player.
        f.advance(1s);
        EXPECT_TRUE(f.player()) << "the cancelled release does not stop the new player";
    }
}

TEST(WatchScreenSession, TheEndIsFinalDisconnectsTheChatAndClosesFiveSecondsLater)
{
    // An end comes in two forms, an explicit state or a stream that stopped through a local stop.
    // Both must have the same effects.
    for (nlohmann::json report : {nlohmann::json{{"sharingState", "ended"}},
                                  nlohmann::json{{"isStreaming", false}, {"lastControlAction", "localStop"}}}) {
        JoinedSession f;
        WatchScreenModel& m = f.open();
        // Opened first, so that the collapsed chat checked below is the work of the end and not
        // the starting state.
        m.openChatComposer();
        f.cameraSays(studioRoom, report);
        EXPECT_EQ(m.state().viewerSharingState, CameraSharingState::ended) << report.dump();
        EXPECT_TRUE(m.state().streamEnded);
        EXPECT_FALSE(m.state().chatExpanded);
        EXPECT_TRUE(f.network.last().closed) << "the chat is disconnected at the end";
        m.applySharingState(CameraSharingState::live);
        EXPECT_EQ(m.state().viewerSharingState, CameraSharingState::ended) << "ended is final";
        // 4900 ms and then 200 ms more bracket the five seconds: no close at 4.9 s, exactly one by
        // 5.1 s.
        f.advance(4900ms);
        EXPECT_EQ(f.closes, 0);
        f.advance(200ms);
        EXPECT_EQ(f.closes, 1);
        EXPECT_EQ(f.player(), nullptr);
    }
}

TEST(WatchScreenSession, OnlyTheCameraItselfCanEndTheSession)
{
    JoinedSession f;
    WatchScreenModel& m = f.open();
    // This member claims the camera role in its presence data but enters after the real camera;
    // the claim alone must not give its messages effect. The second sender, viewer-2, never
    // announced itself here.
    f.cameraChannel(studioRoom).deliverPresence(MessagingChannel::Member::Event::enter, "intruder", "conn-i",
                                          {{"role", "camera"}});
    f.cameraChannel(studioRoom).deliver("camera:controlState", {{"sharingState", "ended"}}, "intruder", "conn-i");
    f.cameraChannel(studioRoom).deliver("camera:state", {{"sharingState", "paused"}}, "viewer-2", "conn-v");
    EXPECT_FALSE(m.state().streamEnded);
    EXPECT_EQ(m.state().viewerSharingState, std::nullopt);
    // The real camera's pause does take effect, which shows that the reports above were ignored
    // because of their senders and not because nothing was listening.
    f.cameraSays(studioRoom, {{"sharingState", "paused"}});
    EXPECT_TRUE(m.state().streamEnded);
}

TEST(WatchScreenSession, AScreenNotOpenedForASessionIgnoresSharingStates)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.handleAppear();
    // The typed path leads to the same room as a joined session, so the camera's reports do
    // arrive; they are ignored because the screen was opened without an initial stream path.
    m.play("studio-a", true);
    f.cameraPresent(studioRoom);
    f.cameraSays(studioRoom, {{"sharingState", "ended"}});
    f.cameraSays(studioRoom, {{"isStreaming", false}, {"lastControlAction", "remoteStop"}});
    EXPECT_FALSE(m.state().streamEnded);
    EXPECT_EQ(m.state().viewerSharingState, std::nullopt);
}

TEST(WatchScreenSession, TheShareStatusChecksReportAFullCameraAndAnEndedShare)
{
    JoinedSession f;
    WatchScreenModel& m = f.open();
    f.advance(2900ms);
    EXPECT_TRUE(f.statusChecks.empty()) << "each check waits 3 s";
    f.advance(100ms);
    ASSERT_EQ(f.statusChecks.size(), 2u) << "the repeating check and the one of the unconnected player";
    EXPECT_EQ(f.statusChecks[0].code, "123456");

    // The fixture holds each check until the test calls `done`, so answers come in a chosen order.
    // A full camera sets the flag and the next good answer clears it.
    f.statusChecks[0].done(WatchScreenFixture::statusError(RedeemError::Kind::cameraFull));
    EXPECT_TRUE(m.state().cameraFull);
    f.statusChecks[1].done(WatchScreenFixture::statusOK());
    EXPECT_FALSE(m.state().cameraFull);

    // Once connected, 15 s bring only one more check, and a full camera no longer matters to a
    // viewer who already has the stream.
    f.report(f.player(), true);
    f.advance(12s);
    f.advance(3s);
    ASSERT_EQ(f.statusChecks.size(), 3u) << "about every 15 s";
    f.statusChecks[2].done(WatchScreenFixture::statusError(RedeemError::Kind::cameraFull));
    EXPECT_FALSE(m.state().cameraFull) << "the stream is connected";

    f.advance(15s);
    ASSERT_EQ(f.statusChecks.size(), 4u);
    f.statusChecks[3].done(WatchScreenFixture::statusError(RedeemError::Kind::codeRevoked));
    EXPECT_EQ(m.state().viewerSharingState, CameraSharingState::ended);
    // A minute covers both the close five seconds after the end and several 15 s check intervals,
    // so a check still repeating or a second close would show.
    f.advance(60s);
    EXPECT_EQ(f.statusChecks.size(), 4u) << "no checks after the end";
    EXPECT_EQ(f.closes, 1);
}

TEST(WatchScreenSession, OtherFailuresAndAMissingCodeChangeNothing)
{
    {
        JoinedSession f;
        WatchScreenModel& m = f.open();
        // Both checks due at 3 s fail in transport, which says nothing about the share. Clearing
        // the list makes the later count cover new checks only.
        f.advance(3s);
        for (auto& check : f.statusChecks) {
            check.done(ShareCallError::transportError({WebTransportError::Kind::timedOut, "t"}));
        }
        f.statusChecks.clear();
        f.advance(15s);
        EXPECT_EQ(f.statusChecks.size(), 1u) << "the next check tries again";
        EXPECT_FALSE(m.state().cameraFull);
        EXPECT_FALSE(m.state().streamEnded);
    }
    {
        JoinedSession f;
        // Without a share code there is nothing to ask about, so no check may start even after a
        // minute.
        f.open(std::nullopt);
        f.advance(60s);
        EXPECT_TRUE(f.statusChecks.empty());
    }
}

TEST(WatchScreenSession, ACheckOfAGoneScreenDoesNothing)
{
    JoinedSession f;
    WatchScreenModel& m = f.open();
    f.advance(3s);
    ASSERT_FALSE(f.statusChecks.empty());
    // The check is already under way when the screen goes, and its answer comes afterwards. The
    // state must stay unset, although the answer reports an ended session.
    m.handleDisappear();
    f.statusChecks[0].done(WatchScreenFixture::statusError(RedeemError::Kind::sessionEnded));
    EXPECT_EQ(m.state().viewerSharingState, std::nullopt);
}

} // namespace
} // namespace velmora
