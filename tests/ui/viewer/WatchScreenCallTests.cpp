// The call a joined session's viewer takes part in as the guest, on the viewer screen: the
// call keys (microphone, camera, "Leave") with their labels, looks and rules, what they do to
// the call as the camera's side sees it, and the end of the call, which gives the watched
// stream back to the viewing however it comes (the camera's "left", our "Leave", leave()).
// The camera's side is our own TwoWayCamera as host; the app's hand-off is played by the test:
// the call borrows the watched stream, as CallGuestMedia::joinWatching does.
#include "Velmora/ui/viewer/WatchCallKeys.h"
#include "tests/ui/viewer/WatchJoinFixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Role = WatchCallKey::Role;
using test::JoinFixture;

// A joined session whose viewer the camera has just accepted into its call.
struct CallFixture : JoinFixture {
    WatchScreenModel& inCall()
    {
        handOff = [this] { conversation->borrowPlayer(player()); };
        WatchScreenModel& m = open();
        startHost();
        m.requestJoin(false);
        EXPECT_TRUE(host->acceptJoin());
        EXPECT_TRUE(host->beginCall());
        MainQueue::drain();
        return m;
    }
};

TEST(WatchCallKeys, OnlyAGuestsRunningCallHasKeys)
{
    CallFixture f;
    WatchScreenModel& m = f.open();
    EXPECT_TRUE(watchCallKeys(m.conversation()).empty()) << "in the lobby";
    f.startHost();
    m.requestJoin(true);
    EXPECT_TRUE(watchCallKeys(m.conversation()).empty()) << "waiting for the answer";
    ASSERT_TRUE(f.host->acceptJoin());
    ASSERT_TRUE(f.host->beginCall());
    MainQueue::drain();
    EXPECT_EQ(watchCallKeys(m.conversation()).size(), 3u);
    EXPECT_TRUE(watchCallKeys(*f.host).empty()) << "the host's side has keys of its own";
}

TEST(WatchCallKeys, TheKeysReadAndLightAsTheCameraScreensCallKeys)
{
    const struct {
        bool speaking, camera, player;
        WatchCallKey microphone, cameraKey;
    } cases[] = {
        {true, true, true,
         {Role::microphone, "Mute", "mic.fill", {false, false, MidnightTone::warning, true}, true, "Mute"},
         {Role::camera, "", "video.fill", {false, false, MidnightTone::warning, true}, true, "Turn camera off"}},
        {false, false, true,
         {Role::microphone, "Unmute", "mic.slash.fill", {true, false, MidnightTone::warning, true}, true, "Unmute"},
         {Role::camera, "", "video.slash.fill", {true, false, MidnightTone::warning, true}, true, "Turn camera on"}},
        // No player yet: both media keys wait for it.
        {false, true, false,
         {Role::microphone, "Unmute", "mic.slash.fill", {true, false, MidnightTone::warning, true}, false, "Unmute"},
         {Role::camera, "", "video.fill", {false, false, MidnightTone::warning, true}, false, "Turn camera off"}},
    };
    const WatchCallKey leave{Role::leave, "Leave", "phone.down.fill", {false, false, MidnightTone::selection, true},
                             true, "Leave"};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "speaking " << c.speaking << ", camera " << c.camera << ", player " << c.player);
        CallFixture f;
        WatchScreenModel& m = f.inCall();
        TwoWayCamera& call = m.conversation();
        if (!c.player) call.borrowPlayer(nullptr);
        call.speaking = c.speaking;
        call.cameraEnabled = c.camera;
        const auto keys = watchCallKeys(call);
        ASSERT_EQ(keys.size(), 3u);
        EXPECT_EQ(keys[0], c.microphone);
        EXPECT_EQ(keys[1], c.cameraKey);
        EXPECT_EQ(keys[2], leave) << "leaving never waits for the media";
    }
}

TEST(WatchCallKeys, TheCameraSeesWhatTheGuestsKeysDo)
{
    CallFixture f;
    WatchScreenModel& m = f.inCall();
    TwoWayCamera& call = m.conversation();
    EXPECT_EQ(m.joinNote(), "In conversation");
    EXPECT_FALSE(m.canOfferJoin());
    EXPECT_FALSE(call.speaking) << "the guest's microphone starts closed";

    pressWatchCallKey(Role::microphone, call);
    MainQueue::drain();
    EXPECT_TRUE(call.speaking);
    EXPECT_FALSE(f.host->remoteMicrophoneMuted);
    pressWatchCallKey(Role::microphone, call);
    MainQueue::drain();
    EXPECT_TRUE(f.host->remoteMicrophoneMuted);

    pressWatchCallKey(Role::camera, call);
    MainQueue::drain();
    EXPECT_TRUE(call.cameraEnabled) << "asked without the camera, the key turns it on";
    EXPECT_TRUE(f.host->remoteCameraEnabled);
    pressWatchCallKey(Role::camera, call);
    MainQueue::drain();
    EXPECT_FALSE(f.host->remoteCameraEnabled);

    // Without a player the media keys do nothing.
    call.borrowPlayer(nullptr);
    pressWatchCallKey(Role::microphone, call);
    pressWatchCallKey(Role::camera, call);
    EXPECT_FALSE(call.speaking);
    EXPECT_FALSE(call.cameraEnabled);
}

// The fault: the call's end stopped its player, which on the guest's side is the watched
// stream, so leaving the call ended the viewing.
// A new player for the watched stream during the call (a pause and a resume make one) is handed
// to the app, which moves the call's media to it; outside the call nothing is handed.
TEST(WatchCallKeys, ANewPlayerDuringTheCallGoesToTheCallsMedia)
{
    CallFixture f;
    std::vector<std::shared_ptr<SRTPlayer>> handed;
    f.handOff = [&f] { f.conversation->borrowPlayer(f.player()); };
    WatchScreenModel::Parameters parameters = f.joinedSession();
    parameters.onWatchedPlayerChanged = [&](const std::shared_ptr<SRTPlayer>& p) { handed.push_back(p); };
    WatchScreenModel& m = f.make(parameters);
    m.handleAppear();
    EXPECT_TRUE(handed.empty()) << "no call yet";
    f.startHost();
    m.requestJoin(false);
    ASSERT_TRUE(f.host->acceptJoin());
    ASSERT_TRUE(f.host->beginCall());
    MainQueue::drain();
    ASSERT_TRUE(m.state().handedOff);
    const std::shared_ptr<SRTPlayer> first = f.player();

    m.play("kivo-camera/acme/cam-a/live", false);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], f.player());
    EXPECT_NE(handed[0], first);

    f.host->publishLeft();
    MainQueue::drain();
    m.play("kivo-camera/acme/cam-a/live", false);
    EXPECT_EQ(handed.size(), 1u) << "after the call, nothing";
}

TEST(WatchCallKeys, TheViewingGoesOnHoweverTheCallEnds)
{
    const struct {
        const char* how;
        std::function<void(CallFixture&, WatchScreenModel&)> end;
        bool lobbyStays;
    } cases[] = {
        {"the guest's Leave key", [](CallFixture&, WatchScreenModel& m) { pressWatchCallKey(Role::leave, m.conversation()); },
         true},
        {"the camera's left", [](CallFixture& f, WatchScreenModel&) { f.host->publishLeft(); }, true},
        {"leave()", [](CallFixture&, WatchScreenModel& m) { m.conversation().leave(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        CallFixture f;
        WatchScreenModel& m = f.inCall();
        const std::shared_ptr<SRTPlayer> watched = f.player();
        ASSERT_TRUE(watched);
        watched->start(); // as the player view does
        m.toggleProgramAudio(); // the viewer mutes the program
        ASSERT_TRUE(watched->audioMuted);
        bool peerLeft = false;
        CallSubscription hostHears = f.host->onPeerLeft.subscribe([&] { peerLeft = true; });
        ASSERT_EQ(m.conversation().player(), watched);

        c.end(f, m);
        MainQueue::drain();
        EXPECT_FALSE(m.conversation().callActive());
        EXPECT_FALSE(f.host->callActive());
        EXPECT_EQ(peerLeft, c.how != std::string("the camera's left")) << "the camera hears a guest that leaves";
        EXPECT_EQ(f.player(), watched) << "the same stream stays on screen";
        EXPECT_TRUE(watched->started()) << "still playing";
        EXPECT_TRUE(watched->audioMuted) << "the viewer's mute stays";
        EXPECT_FALSE(m.conversation().player());
        EXPECT_TRUE(watchCallKeys(m.conversation()).empty());
        EXPECT_FALSE(m.state().promotingToCall);
        EXPECT_FALSE(m.state().handedOff);
        EXPECT_EQ(m.joinNote(), std::nullopt);
        EXPECT_EQ(m.conversation().lobby(), c.lobbyStays);
        if (c.lobbyStays) {
            EXPECT_TRUE(m.canOfferJoin()) << "the viewer may ask again";
        }
        // The screen owns its conversation again: going away closes it.
        m.handleDisappear();
        EXPECT_FALSE(m.conversation().lobby());
        EXPECT_TRUE(f.callNetwork.last().closed);
        EXPECT_FALSE(watched->started());
    }
}

} // namespace
} // namespace velmora
