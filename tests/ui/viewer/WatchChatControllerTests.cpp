// The viewer's chat controller against a stand-in messaging connection: joining and
// announcing, chat lines without duplicates (and a bounded memory of ids), sending, the
// camera's state reports and who may send them.

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/ui/viewer/FakeWatchMessaging.h"
#include "tests/ui/viewer/FakeWatchServices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using Event = MessagingChannel::Member::Event;
using nlohmann::json;

// Drives a chat controller over a fake network and checks what it publishes and what its callbacks
// report. The fixture fixes the clock, host name, uuid and nonce so that ids can be compared as
// exact strings. Ids of delivered lines gather in lines and camera state changes in events.
// Channels are looked up in the newest connection, so a test connects before it asks for one.
// Camera reports are judged by the sender's client id and connection together, which is why
// presence has to name the camera before its reports take effect.
const std::string cameraClient = "kivo-camera-studio-1800000000";
const std::string cameraConnection = "conn-camera";

class WatchChatTest : public ::testing::Test {
public:
    WatchChatTest()
    {
        // The 123 milliseconds matter: with the nonce 4242 they give the line id
        // watch-1800000000123-4242 expected below.
        clock.setWallNow(Clock::WallTime(std::chrono::milliseconds(1'800'000'000'123)));
        WatchChatController::Environment env;
        env.connect = network.factory();
        env.hostName = [] { return "Studio Mac"; };
        env.uuid = [] { return std::string("0A1B2C3D-0000-4000-8000-000000000001"); };
        env.lineNonce = [] { return 4242; };
        env.defaults = &defaults;
        env.clock = &clock;
        chat = std::make_unique<WatchChatController>(
            TalkbackController::create(TalkbackController::Role::viewer, {}, clock), voice, env);
        chat->onViewerMessage = [this](const CameraViewerMessage& m) { lines.push_back(m.id); };
        chat->onCameraEnded = [this] { events.push_back("ended"); };
        chat->onCameraStarted = [this] { events.push_back("started"); };
        chat->onSharingState = [this](CameraSharingState s) { events.push_back(sharingStateRawValue(s)); };
    }
    // Runs queued work while chat and the fixture's other members still exist, as members are
    // destroyed after this body.
    ~WatchChatTest() override { MainQueue::drain(); }

    // Throws if the newest connection has not opened studio-a. A reference taken earlier stays
    // usable after a reconnect, because the network keeps closed connections.
    test::FakeMessagingChannel& camera() { return network.channel("kivo:camera:studio-a"); }
    /// Connects and lets presence name the camera.
    void connectWithCamera()
    {
        chat->connect("studio-a", "studio");
        // The member is added before the attach, so the camera is already among the members when
        // the channel attaches.
        camera().addMember(cameraClient, cameraConnection, {{"role", "camera"}});
        camera().setAttached(true);
    }
    // Copies with the same id count as the same line, whatever channel brings them.
    static json line(const std::string& id, const std::string& text = "hello")
    {
        return {{"id", id}, {"room", "studio-a"}, {"name", "Ana"}, {"initial", "A"}, {"message", text}, {"ts", 1}};
    }

    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    TestClock clock;
    test::FakeWatchNetwork network;
    std::shared_ptr<test::FakeOpenVoice> voice = std::make_shared<test::FakeOpenVoice>();
    // Declared after the defaults, clock, network and voice it uses, so it is destroyed before
    // them.
    std::unique_ptr<WatchChatController> chat;
    std::vector<std::string> lines;
    std::vector<std::string> events;
};

TEST_F(WatchChatTest, JoinsTheCameraAndAnnouncesItselfOnEveryAttach)
{
    chat->connect("studio-a", "studio");
    ASSERT_EQ(network.connections.size(), 1u);
    // The host name "Studio Mac" is lowercased and its space becomes a hyphen; the uuid keeps its
    // case.
    EXPECT_EQ(network.last().clientId, "kivo-watch-studio-mac-0A1B2C3D-0000-4000-8000-000000000001");
    EXPECT_EQ(chat->clientId(), network.last().clientId);
    EXPECT_TRUE(network.last().channels.count("velmora:control:studio"));
    EXPECT_EQ(voice->calls.back(), "attach " + chat->clientId());
    EXPECT_TRUE(camera().presenceChanges.empty()) << "nothing before the channel attaches";

    // The second pass stands for a reattach: the viewer must enter presence and ask for the status
    // again, so both counts go from 1 to 2.
    for (int attach = 1; attach <= 2; ++attach) {
        camera().setAttached(true);
        ASSERT_EQ(camera().presenceChanges.size(), std::size_t(attach));
        EXPECT_EQ(camera().presenceChanges.back(), std::make_pair(std::string("enter"), json{{"role", "viewer"}, {"name", ""}}));
        ASSERT_EQ(camera().sent("producer:command").size(), std::size_t(attach));
        EXPECT_EQ(camera().sent("producer:command").back(), (json{{"type", "camera:requestStatus"}}));
    }

    // One change must reach both the chat's own flag and the voice line.
    network.last().onChange(true);
    EXPECT_TRUE(chat->isConnected());
    EXPECT_TRUE(voice->connected);
}

TEST_F(WatchChatTest, AnEmptyRoomLeavesTheConnectionAndAStaleAttachIsIgnored)
{
    chat->connect("studio-a", "studio");
    // Held because camera() would search the new connection once studio-b is joined.
    test::FakeMessagingChannel& first = camera();
    // An empty room is refused before anything is torn down, so the connection and room stay, and
    // the slug "other" is not used.
    chat->connect("", "other");
    EXPECT_EQ(network.connections.size(), 1u);
    EXPECT_EQ(chat->room(), "studio-a");

    chat->connect("studio-b", "");
    EXPECT_TRUE(network.connections[0]->closed);
    // Leaving is announced even though this channel never attached.
    EXPECT_EQ(first.presenceChanges.back().first, "leave");
    EXPECT_TRUE(first.detached);
    EXPECT_EQ(first.subscriberCount(), 0u);
    first.setAttached(true); // the old channel attaching late
    // Had the late attach still been heard, a status request would have gone out on the old
    // channel.
    EXPECT_EQ(first.sent("producer:command").size(), 0u);
    // An empty slug opens no control channel at all, rather than one with an empty name at its
    // end.
    EXPECT_FALSE(network.last().channels.count("velmora:control:"));
}

TEST_F(WatchChatTest, ChatLinesAreDeliveredOnceAcrossEchoesAndBothChannels)
{
    chat->connect("studio-a", "studio");
    test::FakeMessagingChannel& control = network.channel("velmora:control:studio");

    camera().deliver("camera:viewerMessage", line("a"), "viewer-1", "c1");
    // The same id under the other channel's event name: both channels share one memory of ids, so
    // "a" is delivered once.
    control.deliver("router:viewerMessage", line("a"), "viewer-1", "c1");
    control.deliver("router:viewerMessage", line("b"), "viewer-2", "c2");
    // A payload that is no object and a text of blanks alone are both dropped, so "c" does not
    // reach lines.
    camera().deliver("camera:viewerMessage", json("not a dictionary"), "viewer-1", "c1");
    camera().deliver("camera:viewerMessage", line("c", "   "), "viewer-1", "c1");
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));

    const auto sent = chat->send("hi there", "Ana");
    ASSERT_TRUE(sent);
    // Sending remembers the id, so the copy that comes back is dropped. The sent line is returned
    // to the caller and does not come through onViewerMessage, hence still two lines.
    camera().deliver("camera:viewerMessage", camera().sent("camera:viewerMessage").back(), chat->clientId(), "me");
    EXPECT_EQ(lines.size(), 2u) << "our own line's echo";

    chat->disconnect();
    chat->connect("studio-a", "studio");
    camera().deliver("camera:viewerMessage", line("a"), "viewer-1", "c1");
    EXPECT_EQ(lines.back(), "a") << "a new connection starts with no ids";
}

TEST_F(WatchChatTest, TheMemoryOfSeenIdsStaysBoundedAndKeepsTheRecentOnes)
{
    chat->connect("studio-a", "");
    // Three times the capacity, so old ids have to be evicted well before the loop ends.
    const std::size_t total = WatchChatController::recentIdCapacity * 3;
    for (std::size_t i = 0; i < total; ++i)
        camera().deliver("camera:viewerMessage", line("id-" + std::to_string(i)), "viewer-1", "c1");
    EXPECT_EQ(lines.size(), total);
    EXPECT_LE(chat->seenIdCount(), WatchChatController::recentIdCapacity);

    camera().deliver("camera:viewerMessage", line("id-" + std::to_string(total - 1)), "viewer-1", "c1");
    // The tenth newest id is tried as well as the newest, so a memory that kept just the last id
    // would fail.
    camera().deliver("camera:viewerMessage", line("id-" + std::to_string(total - 10)), "viewer-1", "c1");
    EXPECT_EQ(lines.size(), total) << "recent copies are still dropped";
}

TEST_F(WatchChatTest, SendingPublishesOnBothChannelsAndCarriesTheName)
{
    EXPECT_FALSE(chat->send("hello", "Ana")) << "not connected";
    chat->connect("studio-a", "studio");
    test::FakeMessagingChannel& control = network.channel("velmora:control:studio");

    // Blank text sends nothing on either channel, even when connected.
    for (const char* blank : {"", "   ", "\n\n", " \t\r\n "}) {
        EXPECT_FALSE(chat->send(blank, "Ana")) << '"' << blank << '"';
    }
    EXPECT_TRUE(camera().sent("camera:viewerMessage").empty());
    EXPECT_TRUE(control.published.empty());

    // The text is trimmed to "hello". A blank name goes out as "Viewer" with the initial "V", but
    // viewerName() stays empty, so the fallback is not stored as the user's choice.
    const auto sent = chat->send("  hello  \n", "  ");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->senderName, "Viewer");
    EXPECT_EQ(sent->senderInitial, "V");
    EXPECT_EQ(sent->message, "hello");
    EXPECT_EQ(chat->viewerName(), "");
    const json payload = camera().sent("camera:viewerMessage").at(0);
    EXPECT_EQ(payload["id"], "watch-1800000000123-4242");
    EXPECT_EQ(payload["room"], "studio-a");
    EXPECT_EQ(payload["name"], "Viewer");
    EXPECT_EQ(payload["ts"], 1800000000123);
    // The payload is identical on both channels, id included; that id lets a viewer listening to
    // both drop the second copy.
    EXPECT_EQ(control.sent("router:viewerMessage"), std::vector<json>{payload});
    EXPECT_TRUE(camera().presenceChanges.empty()) << "the name did not change";

    // A new name is stored and announced as a presence update. It keeps its lower case, while the
    // initial is raised to "A".
    chat->send("again", "ana");
    EXPECT_EQ(chat->viewerName(), "ana");
    EXPECT_EQ(camera().presenceChanges.back(), std::make_pair(std::string("update"), json{{"role", "viewer"}, {"name", "ana"}}));
    EXPECT_EQ(camera().sent("camera:viewerMessage").back()["initial"], "A");
}

TEST_F(WatchChatTest, CameraReportsDecideByTheSharingStateFirst)
{
    connectWithCamera();
    struct Row {
        json report;
        std::vector<std::string> want;
    };
    // A valid sharingState wins: "live" is reported despite a localStop. With an unknown one such
    // as "bogus", isStreaming decides, giving "started". Not streaming counts as ended after
    // remoteStop or localStop, but not after localPause. The number 3 and the string "true" have
    // the wrong type, so that report raises nothing.
    const std::vector<Row> rows = {
        {{{"isStreaming", false}, {"lastControlAction", "localPause"}}, {}},
        {{{"isStreaming", false}, {"lastControlAction", "remoteStop"}}, {"ended"}},
        {{{"isStreaming", false}, {"lastControlAction", "localStop"}}, {"ended"}},
        {{{"sharingState", "live"}, {"isStreaming", false}, {"lastControlAction", "localStop"}}, {"live"}},
        {{{"sharingState", "bogus"}, {"isStreaming", true}}, {"started"}},
        {{{"sharingState", 3}, {"isStreaming", "true"}}, {}},
        {{{"sharingState", "ended"}}, {"ended"}},
        {{{"isStreaming", true}}, {"started"}},
    };
    for (const Row& row : rows) {
        for (const char* name : {"camera:state", "camera:controlState"}) {
            // Cleared for each name, so a report that repeats the previous state must raise its
            // event again.
            events.clear();
            camera().deliver(name, row.report, cameraClient, cameraConnection);
            EXPECT_EQ(events, row.want) << name << " " << row.report.dump();
        }
    }

    camera().deliver("camera:state", {{"cameraEnabled", false}, {"isAudioMuted", true}}, cameraClient, cameraConnection);
    EXPECT_FALSE(chat->cameraEnabled());
    EXPECT_TRUE(chat->microphoneMuted());
    camera().deliver("camera:state", {{"cameraEnabled", "yes"}, {"isAudioMuted", 0}}, cameraClient, cameraConnection);
    EXPECT_FALSE(chat->cameraEnabled()) << "values of the wrong type are ignored";
    chat->disconnect();
    // This also shows that the 0 above did not unmute: just a real boolean changes the flag.
    EXPECT_TRUE(chat->microphoneMuted()) << "kept until the next report";
}

TEST_F(WatchChatTest, OnlyTheCameraItFoundMayEndOrPauseTheViewing)
{
    connectWithCamera();
    const json stop = {{"isStreaming", false}, {"lastControlAction", "remoteStop"}};
    const json ended = {{"sharingState", "ended"}, {"cameraEnabled", false}};

    // Anyone else with the key: a viewer, an unknown client, the camera's id on another
    // connection, and a second member claiming the camera role after the camera was found.
    camera().deliverPresence(Event::enter, "impostor", "conn-x", {{"role", "camera"}});
    for (const auto& [client, connection] : std::vector<std::pair<std::string, std::string>>{
             {"viewer-1", "c1"}, {"stranger", "c9"}, {cameraClient, "conn-other"}, {"impostor", "conn-x"}}) {
        // Each sender tries both harms: the first report would end the viewing, the second would
        // also switch cameraEnabled() off.
        camera().deliver("camera:state", stop, client, connection);
        camera().deliver("camera:controlState", ended, client, connection);
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(chat->cameraEnabled());

    // The same stop report now counts, since client id and connection both match the camera found
    // through presence.
    camera().deliver("camera:controlState", stop, cameraClient, cameraConnection);
    EXPECT_EQ(events, std::vector<std::string>{"ended"});

    // The camera leaves: the member present longest after it counts from then on.
    camera().deliverPresence(Event::leave, cameraClient, cameraConnection, {{"role", "camera"}});
    // The departed camera's own pair no longer counts, so the number of events stays at 1.
    camera().deliver("camera:state", stop, cameraClient, cameraConnection);
    EXPECT_EQ(events.size(), 1u);
    // The impostor entered earlier and is still present, so it takes over. The member key is the
    // connection followed by the client id.
    EXPECT_EQ(chat->cameraMember(), "conn-x:impostor");
}

TEST_F(WatchChatTest, AReportBeforePresenceWaitsUntilItsSenderIsKnownAsTheCamera)
{
    chat->connect("studio-a", "studio");
    camera().setAttached(true); // no members present yet
    // Held without effect, as nobody is known to be the camera yet.
    camera().deliver("camera:state", {{"sharingState", "paused"}}, "viewer-1", "c1");
    camera().deliver("camera:state", {{"sharingState", "live"}}, cameraClient, cameraConnection);
    camera().deliver("camera:state", {{"sharingState", "paused"}}, cameraClient, cameraConnection);
    EXPECT_TRUE(events.empty());

    // Learning that this sender is a viewer must not release its held report.
    camera().deliverPresence(Event::enter, "viewer-1", "c1", {{"role", "viewer"}});
    EXPECT_TRUE(events.empty());
    // A member reported as already present counts like one that enters. Of the camera's two held
    // reports just the later is applied, so "live" is skipped.
    camera().deliverPresence(Event::present, cameraClient, cameraConnection, {{"role", "camera"}});
    EXPECT_EQ(events, std::vector<std::string>{"paused"}) << "the newest report of the camera";
}

TEST(WatchChatPathsTest, RoomsAndSlugsOfWatchPaths)
{
    struct Row {
        std::string path, room, slug;
    };
    // The kivo-camera/ prefix, read:, a scheme with its host and a closing /live are removed. "
    // /kivo-camera/x/y/live/ " also loses its outer blanks and slashes, leaving the room x/y and
    // the slug x. The room keeps its case; the slug is the first segment in lower case, so
    // Events/Stage gives events.
    for (const Row& row : std::vector<Row>{
             {"kivo-camera/studio-a/live", "studio-a", "studio-a"},
             {"read:studio-a", "studio-a", "studio-a"},
             {"events/stage", "events/stage", "events"},
             {"Events/Stage", "Events/Stage", "events"},
             {"  /kivo-camera/x/y/live/ ", "x/y", "x"},
             {"srt://host:8890/harbor/cam2", "harbor/cam2", "harbor"},
             {"", "", ""},
         }) {
        const std::string room = WatchChatController::roomForPath(row.path);
        EXPECT_EQ(room, row.room) << row.path;
        // The slug is taken from the room already worked out, not from the raw path.
        EXPECT_EQ(WatchChatController::slugForPath(room), row.slug) << row.path;
    }
    // Empty segments are skipped, so leading slashes do not give an empty slug.
    EXPECT_EQ(WatchChatController::slugForPath("//a//b"), "a");
}

} // namespace
} // namespace velmora
