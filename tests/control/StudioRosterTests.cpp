/*
 * Checks how a room such as acme/cam-a splits into a studio and a child camera, and how the roster
 * announces that camera. The fixture supplies the clock, the runner and the hooks, so work runs at
 * once and published messages collect in a list. The room is set first; attaching the channel then
 * sends a state and a connected message and starts a four-second heartbeat, which losing the
 * channel stops. A last test covers the watch presence data, a plain function of its facts.
 */
#include "Velmora/control/StudioRoster.h"

#include "Velmora/control/WatchPresenceData.h"
#include "Velmora/platform/ably/Message.h"
#include "tests/support/clock/TestClock.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono;

TEST(RoomSplit, StudioAndChildCamera)
{
    // The first slash between pieces divides the room, so acme/a/b keeps a/b whole as the camera.
    // Outer white space and slashes are dropped, and a doubled slash counts as one.
    const std::vector<std::pair<std::string, RoomParts>> cases = {
        {"acme/cam-2", {"acme", "cam-2"}},
        {"acme/a/b", {"acme", "a/b"}},
        {"lobby", {"lobby", std::nullopt}},
        {" acme//cam-2/ \n", {"acme", "cam-2"}},
        {"/", {"", std::nullopt}},
        {"", {"", std::nullopt}},
    };
    for (const auto& [room, parts] : cases) EXPECT_EQ(parseRoom(room), parts) << room;
}

TEST(RoomSplit, SlotIsTheLastPieceOfTheStreamId)
{
    // Trailing slashes are skipped, so slot-3// still gives slot-3, while an id made of slashes
    // alone has no piece to give.
    EXPECT_EQ(studioSlot(std::string("kivo-camera/acme/cam-a/live")), "live");
    EXPECT_EQ(studioSlot(std::string("acme/slot-3//")), "slot-3");
    EXPECT_EQ(studioSlot(std::string("//")), std::nullopt);
    EXPECT_EQ(studioSlot(std::nullopt), std::nullopt);
}

// A roster on a test clock whose publishes land in `sent`.
class StudioRosterTest : public ::testing::Test {
protected:
    // Starts in a room with a child camera, so a test can attach straight away; the lobby test
    // sets another room.
    StudioRosterTest() { roster.setRoom("acme/cam-a", "studio-mac"); }

    ably::Message message(const std::string& name, const std::string& clientId) const
    {
        ably::Message m;
        m.name = name;
        m.clientId = clientId;
        m.data = json::object();
        return m;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& [name, data] : sent) out.push_back(name);
        return out;
    }

    // The roster is declared last because its hooks use sent, streamId and syncs: they are built
    // before it and destroyed after it.
    TestClock clock;
    std::vector<std::pair<std::string, json>> sent;
    std::optional<std::string> streamId;
    int syncs = 0;
    // The runner calls its work directly, so results are there as soon as a call or a clock step
    // returns. The state hook's ts of 1 differs on purpose from the time hook's value, which shows
    // which of the two is published.
    StudioRoster roster{clock, [](std::function<void()> work) { work(); },
                        StudioRoster::Hooks{
                            [] { return json{{"isStreaming", false}, {"ts", 1}}; },
                            [this](const std::string& name, const json& data) { sent.emplace_back(name, data); },
                            [this] { ++syncs; },
                            [this] { return streamId; },
                            [] { return std::int64_t{1'750'000'000'000}; },
                        }};
};

TEST_F(StudioRosterTest, AnnouncesOnAttachAndEveryFourSeconds)
{
    roster.channelAttached();
    EXPECT_EQ(names(), (std::vector<std::string>{"studio:cameraState", "studio:cameraConnected"}));
    EXPECT_EQ(syncs, 1);
    // One nanosecond short of four seconds sends nothing; the next nanosecond completes the
    // interval and sends both messages again, taking the count from 2 to 4.
    clock.advance(seconds(4) - nanoseconds(1));
    EXPECT_EQ(sent.size(), 2u);
    clock.advance(nanoseconds(1));
    EXPECT_EQ(sent.size(), 4u) << "unchanged state goes out all the same";
    clock.advance(seconds(4));
    EXPECT_EQ(sent.size(), 6u);

    roster.channelLost();
    // Twenty seconds would be five beats if the heartbeat were still running.
    clock.advance(seconds(20));
    EXPECT_EQ(sent.size(), 6u);
    roster.connectionRestored();
    clock.advance(seconds(20));
    EXPECT_EQ(sent.size(), 6u) << "only the next attach starts it again";
}

TEST_F(StudioRosterTest, StateCarriesTheCamerasIdentity)
{
    // The id is asked for at each publish. Set before the attach it appears with its slot; after
    // the reset further down, both keys are left out.
    streamId = "kivo-camera/acme/cam-a/live";
    roster.channelAttached();
    const json& state = sent.at(0).second;
    EXPECT_EQ(state["isStreaming"], false) << "the camera state is kept";
    EXPECT_EQ(state["room"], "acme/cam-a");
    EXPECT_EQ(state["studio"], "acme");
    EXPECT_EQ(state["cameraKey"], "cam-a");
    EXPECT_EQ(state["cameraLabel"], "cam-a");
    EXPECT_EQ(state["deviceLabel"], "studio-mac");
    EXPECT_EQ(state["cameraOnline"], true);
    EXPECT_EQ(state["ts"], 1'750'000'000'000) << "the roster's time replaces the state's";
    EXPECT_EQ(state["streamId"], "kivo-camera/acme/cam-a/live");
    EXPECT_EQ(state["slot"], "live");
    const json& connected = sent.at(1).second;
    // The connected message carries the identity fields without the camera state.
    EXPECT_FALSE(connected.contains("isStreaming"));
    EXPECT_EQ(connected["slot"], "live");

    sent.clear();
    streamId.reset();
    roster.publishConnected();
    EXPECT_FALSE(sent.at(0).second.contains("streamId"));
    EXPECT_FALSE(sent.at(0).second.contains("slot"));
}

TEST_F(StudioRosterTest, AnswersOtherClientsRosterRequests)
{
    roster.channelAttached();
    sent.clear();
    // The sender has the roster's own client id, so the request is ignored. The next message comes
    // from another client but is not a request.
    roster.handleMessage(message("studio:requestRoster", "camera-self"), "camera-self");
    roster.handleMessage(message("studio:cameraState", "desk"), "camera-self");
    EXPECT_TRUE(sent.empty());
    roster.handleMessage(message("studio:requestRoster", "desk"), "camera-self");
    EXPECT_EQ(names(), (std::vector<std::string>{"studio:cameraState", "studio:cameraConnected"}));
    // One sync came from the attach and one from the answered request; the two ignored messages
    // added none.
    EXPECT_EQ(syncs, 2);
}

TEST_F(StudioRosterTest, RoomWithoutChildCameraSendsNothing)
{
    // Without a child camera there is no channel name, so an attach, a request and a viewer
    // message all send nothing. Ten seconds would cover two beats, had the attach started the
    // heartbeat.
    roster.setRoom("lobby", "studio-mac");
    EXPECT_EQ(roster.channelName(), std::nullopt);
    roster.channelAttached();
    roster.handleMessage(message("studio:requestRoster", "desk"), "camera-self");
    roster.publishViewerMessage(json{{"message", "hi"}});
    clock.advance(seconds(10));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(roster.heartbeatRunning());
}

TEST_F(StudioRosterTest, ViewerMessagesKeepTheirTime)
{
    roster.channelAttached();
    sent.clear();
    // A ts already in the message is kept even as text, and the roster's time fills in when there
    // is none. The camera state works the other way: its ts is replaced.
    roster.publishViewerMessage(json{{"message", "hi"}, {"ts", "yesterday"}});
    roster.publishViewerMessage(json{{"message", "hi"}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "studio:viewerMessage");
    EXPECT_EQ(sent[0].second["ts"], "yesterday") << "passed on as received, whatever its type";
    EXPECT_EQ(sent[1].second["ts"], 1'750'000'000'000);
    EXPECT_EQ(sent[1].second["cameraKey"], "cam-a");
    EXPECT_EQ(sent[1].second["message"], "hi");
}

TEST(WatchPresence, DataNamesThePublishedPath)
{
    // The address and path name shared-7 while the camera is cam-a, so the result must come from
    // the published path and not be rebuilt from the room.
    WatchPresenceFacts f;
    f.devicePin = "004211";
    f.roomName = "acme/cam-a";
    f.studioName = "acme";
    f.childCameraName = "cam-a";
    f.whepURL = "https://play.example/acme/shared-7/whep";
    f.streamPath = "acme/shared-7";
    f.deviceLabel = "studio-mac";
    f.orientation = VideoOrientation::landscapeRight;
    f.tsMillis = 42;
    const json data = watchPresenceData(f);
    // The whole object is compared, so an extra key fails as well as a missing one. The code stays
    // text, which keeps its leading zeros, and landscapeRight is reduced to landscape.
    EXPECT_EQ(data, (json{{"code", "004211"}, {"room", "acme/cam-a"}, {"studio", "acme"},
                          {"whep", "https://play.example/acme/shared-7/whep"}, {"streaming", true},
                          {"deviceLabel", "studio-mac"}, {"ts", 42}, {"streamPath", "acme/shared-7"},
                          {"camera", "cam-a"}, {"orientation", "landscape"}}));

    // A missing camera name is an empty optional, a missing path an empty string. In both cases
    // the key is left out, not sent as null or blank text.
    f.childCameraName.reset();
    f.orientation = VideoOrientation::portrait;
    f.streamPath.clear();
    const json lobby = watchPresenceData(f);
    EXPECT_FALSE(lobby.contains("camera"));
    EXPECT_FALSE(lobby.contains("streamPath"));
    EXPECT_EQ(lobby["orientation"], "portrait");
    f.orientation.reset();
    EXPECT_FALSE(watchPresenceData(f).contains("orientation"));
}

} // namespace
} // namespace velmora
