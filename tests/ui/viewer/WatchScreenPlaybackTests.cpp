// Playing on the viewer screen: which player is made for a path or a LAN feed, which room
// the chat joins, connection reports of replaced players, the program audio rule, the taps
// for the recorder and the sender, when the controls hide, and what is left running when the
// screen goes away or becomes inactive.

#include "tests/ui/viewer/WatchScreenFixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::WatchScreenFixture;

TEST(WatchScreenPlayback, APathIsNormalisedPlayedFromTheMediaServerAndItsRoomJoined)
{
    struct Row {
        std::string typed, activePath, room, controlChannel;
    };
    for (const Row& row : std::vector<Row>{
             {"read:studio-a", "studio-a", "studio-a", "velmora:control:studio-a"},
             {"kivo-camera/Harbor/cam2/live", "kivo-camera/Harbor/cam2/live", "Harbor/cam2", "velmora:control:harbor"},
             {"srt://host:8890/events/stage/", "events/stage", "events/stage", "velmora:control:events"},
         }) {
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        m.handleAppear();
        m.play(row.typed, true);
        ASSERT_EQ(f.players.size(), 1u) << row.typed;
        EXPECT_EQ(f.players[0].host, "127.0.0.1");
        EXPECT_EQ(f.players[0].port, 8890);
        EXPECT_EQ(f.players[0].latencyMicros, 200000);
        EXPECT_EQ(f.players[0].streamIDs, SRTPlayer::readStreamIDs(row.activePath));
        EXPECT_EQ(m.state().activePath, row.activePath);
        EXPECT_EQ(f.chat->room(), row.room);
        EXPECT_TRUE(f.network.last().channels.count(row.controlChannel)) << row.typed;
        EXPECT_EQ(f.immersive, std::vector<bool>{true});
        EXPECT_FALSE(f.player()->started()) << "the player view starts it";
    }

    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.play("  /  ", true);
    EXPECT_TRUE(f.players.empty()) << "an empty path plays nothing";
    EXPECT_EQ(f.network.connections.size(), 0u);
}

// Opening a joined session starts its player, its chat, the talkback and voice lines and the
// conversation, each reporting its own steps: the screen hears of them once, with the state
// they left (each notice redrew the whole screen in the turn the screen came).
TEST(WatchScreenPlayback, OpeningAJoinedSessionOrPlayingAPathTellsTheScreenOnce)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make({.initialStreamPath = "kivo-camera/studio-a/live", .initialChatRoom = "room-9",
                                  .initialShareCode = "123456"});
    int told = 0;
    bool playerSeen = false;
    m.onChange = [&] {
        ++told;
        playerSeen = m.state().player != nullptr && f.chat->room() == "room-9";
    };
    m.handleAppear();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(playerSeen) << "the one notice comes with the player and the chat in place";

    told = 0;
    m.play("studio-b", true);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(f.players.size(), 2u);

    told = 0;
    m.toggleProgramAudio();
    EXPECT_EQ(told, 1) << "a change outside an operation is told at once";
}

TEST(WatchScreenPlayback, AJoinedSessionJoinsItsOwnChatRoomWithoutAControlChannel)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make({.initialStreamPath = "kivo-camera/studio-a/live", .initialChatRoom = "room-9",
                                  .initialShareCode = "123456"});
    m.handleAppear();
    ASSERT_EQ(f.players.size(), 1u);
    EXPECT_EQ(f.chat->room(), "room-9");
    EXPECT_EQ(f.network.last().channels.size(), 1u);
    EXPECT_FALSE(m.state().controlsVisible) << "a joined session starts with the controls hidden";
    EXPECT_EQ(f.voice->shareCode, std::optional<std::string>("123456"));
}

TEST(WatchScreenPlayback, OnlyTheCurrentPlayersConnectionReportCounts)
{
    // Both roads: the media server's and the local network's (whose late "disconnected" of a
    // stopped player used to hide the new player's "connected").
    const LANFeed feedA{.id = "a", .name = "Cam A", .streamPath = "live/a", .host = "192.168.1.20", .port = 9000};
    const LANFeed feedB{.id = "b", .name = "Cam B", .streamPath = "live/b", .host = "192.168.1.21", .port = 9001};
    for (bool lan : {false, true}) {
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        m.handleAppear();
        lan ? m.playLANFeed(feedA) : m.play("first/cam", true);
        auto first = f.player();
        f.report(first, true);
        EXPECT_TRUE(m.state().connected);
        lan ? m.playLANFeed(feedB) : m.play("second/cam", true);
        auto second = f.player();
        EXPECT_NE(first, second);
        EXPECT_FALSE(m.state().connected) << "a new play starts unconnected";
        f.report(second, true);
        f.report(first, false); // the stopped player's late report
        EXPECT_TRUE(m.state().connected) << (lan ? "LAN" : "media server");
        f.report(second, false);
        EXPECT_FALSE(m.state().connected);
    }
}

TEST(WatchScreenPlayback, ALANFeedPlaysStraightFromTheAnnouncingDevice)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.handleAppear();
    EXPECT_EQ(f.lanBrowses, 1);
    f.lan->handleResults({{"Cam A._velmora-av._udp", 2,
                           {{"session", "s1"}, {"device", "Cam A"}, {"stream", "kivo-camera/desk/live"},
                            {"host", "192.168.1.20"}, {"port", "9000"}, {"w", "1920"}, {"h", "1080"}, {"fps", "30"},
                            {"codec", "h264"}, {"audio", "1"}, {"plat", "macos"}, {"app", "camera"}}}});
    MainQueue::drain();
    ASSERT_EQ(m.state().lanFeeds.size(), 1u);

    m.toggleProgramAudio();
    m.playLANFeed(m.state().lanFeeds[0]);
    ASSERT_EQ(f.players.size(), 1u);
    EXPECT_EQ(f.players[0].host, "192.168.1.20");
    EXPECT_EQ(f.players[0].port, 9000);
    EXPECT_EQ(f.players[0].streamIDs, std::vector<std::string>{"kivo-camera/desk/live"});
    EXPECT_EQ(f.players[0].latencyMicros, 80000);
    EXPECT_EQ(m.state().activePath, "Cam A");
    EXPECT_EQ(f.chat->room(), "desk");
    EXPECT_TRUE(f.player()->audioMuted) << "the program audio is off";

    m.setActive(false);
    EXPECT_TRUE(m.state().lanFeeds.empty());
    EXPECT_FALSE(f.lan->isBrowsing());
    EXPECT_EQ(f.player(), nullptr);
}

TEST(WatchScreenPlayback, AResumedPlayerIsShownConnectedAndTakenOnce)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    f.resumed = SRTPlayer::create("127.0.0.1", 1, {"read:x"}, 1000, {}, std::make_unique<test::FakeAudioPlaybackEngine>());
    f.resumed->connectedAsReceiver(true); // the call kept it reading
    auto kept = f.resumed;
    m.play("x", true);
    EXPECT_EQ(f.player(), kept);
    EXPECT_TRUE(m.state().connected);
    EXPECT_TRUE(f.players.empty());
    EXPECT_EQ(f.resumed, nullptr);
    m.play("x", true);
    EXPECT_EQ(f.players.size(), 1u);
}

// The screen shows connected what the player runs, not what a report said when it was posted:
// a player handed back while its receiver reconnects is not connected until it is; a report
// of "connected" overtaken by a stop (by a hand that took the player's callbacks, as a call
// borrowing it does, so no "disconnected" follows) leaves the screen unconnected.
TEST(WatchScreenPlayback, TheConnectionShownIsWhatThePlayerRuns)
{
    {
        SCOPED_TRACE("a resumed player whose receiver reconnects");
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        f.resumed = SRTPlayer::create("127.0.0.1", 1, {"read:x"}, 1000, {}, std::make_unique<test::FakeAudioPlaybackEngine>());
        f.resumed->connectedAsReceiver(false);
        auto kept = f.resumed;
        m.play("x", true);
        ASSERT_EQ(f.player(), kept);
        EXPECT_FALSE(m.state().connected) << "shown connected while its receiver is not";
        f.report(kept, true);
        EXPECT_TRUE(m.state().connected);
    }
    {
        SCOPED_TRACE("a report overtaken by a stop");
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        m.handleAppear();
        m.play("first/cam", true);
        auto player = f.player();
        player->start(); // as the screen's view does
        player->connectedAsReceiver(true); // posted to the main queue, not yet seen
        player->setOnConnectedChange(nullptr);
        player->stop();
        MainQueue::drain();
        EXPECT_EQ(f.player(), player);
        EXPECT_FALSE(m.state().connected) << "shown connected while the player is stopped";
    }
}

TEST(WatchScreenPlayback, TheProgramAudioFollowsTheMuteKeyUnlessTalkbackHoldsIt)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.play("studio", true);
    EXPECT_FALSE(f.player()->audioMuted);
    m.toggleProgramAudio();
    EXPECT_TRUE(f.player()->audioMuted);
    m.setMonitorSuppressed(true);
    m.toggleProgramAudio();
    EXPECT_TRUE(m.state().monitorAudioEnabled);
    EXPECT_TRUE(f.player()->audioMuted) << "held by talkback";
    m.play("other", true);
    EXPECT_TRUE(f.player()->audioMuted) << "a new player starts muted while held";
    m.setMonitorSuppressed(false);
    EXPECT_FALSE(f.player()->audioMuted);

    // The local network's road follows the same rule: held by talkback, a new LAN player
    // starts muted with the program audio on.
    m.setMonitorSuppressed(true);
    m.playLANFeed({.id = "a", .name = "Cam A", .streamPath = "live/a", .host = "192.168.1.20", .port = 9000});
    EXPECT_TRUE(m.state().monitorAudioEnabled);
    EXPECT_TRUE(f.player()->audioMuted);
    m.setMonitorSuppressed(false);
    EXPECT_FALSE(f.player()->audioMuted);
}

// The sender gets the sound the player decoded for the speakers with each packet's stream
// time and arrival, never bare PCM (fed that, its pictures used to follow the ring's level and
// leave 120-130 ms before their sound); its port takes no packets to decode a second time. Of the
// video it gets what the player's decoder made of each sample (the picture or the failure)
// while the player decodes, and the compressed sample otherwise; the recorder gets every
// compressed sample and every packet.
TEST(WatchScreenPlayback, EveryPlayerFeedsTheRecorderAndTheSenderTheDecodedSoundWithItsStreamTimes)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    const LANFeed feed{.id = "a", .name = "Cam A", .streamPath = "live/a", .host = "10.0.0.2", .port = 9000};
    const std::int64_t pts[2] = {900, (std::int64_t(1) << 33) - 1800}; // 10 ms, and a time past 32 bits
    const Clock::TimePoint arrival[2] = {Clock::TimePoint(std::chrono::seconds(7)),
                                         Clock::TimePoint(std::chrono::seconds(9))};
    const auto picture = SampleBuffer::makeImage(PixelBuffer::create(16, 16, PixelFormat::nv12VideoRange), {});
    for (int road = 0; road < 2; ++road) {
        road == 0 ? m.play("studio", true) : m.playLANFeed(feed);
        auto p = f.player();
        p->onCompressedVideo.load()(nullptr);
        p->onDecodedVideo.load()(nullptr, {});
        p->onDecodedVideo.load()(nullptr, {.decoded = true, .picture = picture});
        p->onDecodedVideo.load()(nullptr, {.decoded = true, .failure = -road});
        p->onDecodedVideo.load()(nullptr, {.decoded = true}); // no picture yet
        EXPECT_FALSE(p->onDecodedPCM.load()) << "the sender takes no decoded PCM";
        const std::uint8_t packet[3] = {1, 2, std::uint8_t(road)};
        p->onAudioPacket.load()(packet, pts[road]);
        const std::vector<std::int16_t> block{3, -4, std::int16_t(road), 5};
        p->onTimedPCM.load()(block, 2, {pts[road], arrival[road]});
    }
    EXPECT_EQ(f.recorder->videoSamples, 2);
    EXPECT_EQ(f.recorder->audioPackets, 2);
    EXPECT_EQ(f.avSend->videoSamples, 2);
    EXPECT_EQ(f.avSend->pictures, 2);
    EXPECT_EQ(f.avSend->failures(), (std::vector<int>{0, -1}));
    const auto blocks = f.avSend->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    for (int road = 0; road < 2; ++road) {
        EXPECT_EQ(blocks[road].samples, (std::vector<std::int16_t>{3, -4, std::int16_t(road), 5}));
        EXPECT_EQ(blocks[road].channels, 2);
        EXPECT_EQ(blocks[road].presentationTime.value, pts[road]);
        EXPECT_EQ(blocks[road].presentationTime.timescale, 90000);
        EXPECT_EQ(blocks[road].arrival, arrival[road]);
    }
}

TEST(WatchScreenPlayback, TheControlsHideThreeSecondsAfterTheLastTouchUnlessPinned)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.handleAppear();
    m.play("studio", true);
    f.advance(std::chrono::seconds(10));
    EXPECT_TRUE(m.state().controlsVisible) << "no picture yet";

    f.report(f.player(), true);
    m.handleFirstFrame(f.player().get());
    f.advance(std::chrono::milliseconds(2900));
    m.noteChromeInteraction();
    f.advance(std::chrono::milliseconds(2900));
    EXPECT_TRUE(m.state().controlsVisible) << "a touch restarts the count";
    f.advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(m.state().controlsVisible);

    m.openChatComposer();
    EXPECT_TRUE(m.state().controlsVisible) << "pinned shows them at once";
    f.advance(std::chrono::seconds(10));
    EXPECT_TRUE(m.state().controlsVisible);
    m.closeChatComposer();
    f.advance(std::chrono::seconds(3));
    EXPECT_FALSE(m.state().controlsVisible);

    f.cameraPresent("studio");
    f.cameraSays("studio", {{"isAudioMuted", true}});
    m.revealControls();
    f.advance(std::chrono::seconds(10));
    EXPECT_TRUE(m.state().controlsVisible) << "the camera's microphone is muted";
}

// A joined session starts with its controls hidden; a camera that never starts must not leave
// the viewer without its way back: the controls come after 5 s of waiting (a tap brings them
// at once), and stay while it waits.
TEST(WatchScreenPlayback, AViewerWaitingForTheCameraGetsItsControlsBack)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make({.initialStreamPath = "kivo-camera/studio-a/live", .initialChatRoom = "room-9",
                                  .initialShareCode = "123456"});
    m.handleAppear();
    EXPECT_FALSE(m.state().controlsVisible);
    f.advance(std::chrono::milliseconds(4900));
    EXPECT_FALSE(m.state().controlsVisible);
    f.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(m.state().controlsVisible) << "still waiting: the way back shows";
    f.advance(std::chrono::seconds(30));
    EXPECT_TRUE(m.state().controlsVisible);

    // Playing, the controls hide as usual and stay hidden.
    f.report(f.player(), true);
    m.handleFirstFrame(f.player().get());
    f.advance(std::chrono::seconds(30));
    EXPECT_FALSE(m.state().controlsVisible);
}

TEST(WatchScreenPlayback, AFirstPictureCountsOnlyFromTheCurrentPlayer)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.play("a", true);
    auto first = f.player();
    m.play("b", true);
    m.handleFirstFrame(first.get());
    EXPECT_FALSE(m.state().hasReceivedFirstFrame);
    m.handleFirstFrame(f.player().get());
    EXPECT_TRUE(m.state().hasReceivedFirstFrame);
}

TEST(WatchScreenPlayback, AScreenThatGoesAwayLeavesNothingRunning)
{
    // Also a screen that was not opened for a joined session: its player, the sender, the
    // recorder and the chat used to keep running after it went away.
    for (bool joined : {false, true}) {
        WatchScreenFixture f;
        WatchScreenModel::Parameters p;
        if (joined) p.initialStreamPath = "kivo-camera/studio-a/live";
        WatchScreenModel& m = f.make(p);
        m.handleAppear();
        if (!joined) m.play("studio/cam", true);
        auto player = f.player();
        ASSERT_TRUE(player);
        m.toggleVirtualDeviceSend();
        m.toggleRecording();
        m.handleDisappear();
        EXPECT_EQ(f.player(), nullptr) << joined;
        EXPECT_EQ(f.avSend->calls.back(), "stop") << joined;
        EXPECT_EQ(f.recorder->calls.back(), "stop") << joined;
        EXPECT_TRUE(f.network.last().closed) << joined;
        EXPECT_EQ(f.voice->calls.back(), "detach") << joined;
        EXPECT_FALSE(f.lan->isBrowsing()) << joined;
        EXPECT_EQ(f.immersive.back(), false) << joined;
    }
}

TEST(WatchScreenPlayback, BecomingActiveAgainBrowsesButDoesNotReplay)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.handleAppear();
    m.play("studio", true);
    m.setActive(false);
    EXPECT_EQ(f.player(), nullptr);
    EXPECT_TRUE(f.network.last().closed);
    m.setActive(true);
    EXPECT_EQ(f.lanBrowses, 2);
    EXPECT_EQ(f.player(), nullptr);
    EXPECT_EQ(f.players.size(), 1u);
}

} // namespace
} // namespace velmora
