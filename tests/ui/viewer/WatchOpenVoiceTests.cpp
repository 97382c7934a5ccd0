// The viewer's open-voice line as the viewer screen holds it: the calls' OpenVoiceController
// behind WatchOpenVoice, bound to the camera channel by the chat controller, against the calls'
// scripted room. The chat's connection brings the line to the camera, the key's state follows
// the camera's status, the key's join opens the room, and the chat's disconnect ends it all.
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/ui/viewer/FakeWatchMessaging.h"
#include "tests/ui/viewer/ScriptedOpenVoice.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

constexpr const char* room = "acme/cam-a";
constexpr const char* requestID = test::ScriptedOpenVoice::requestID;

class WatchOpenVoiceLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        voice = std::make_unique<test::ScriptedOpenVoice>(clock);
        line = voice->line;
        line->onChange = [this] { ++changes; };

        WatchChatController::Environment chatEnv;
        chatEnv.connect = network.factory();
        chatEnv.hostName = [] { return "viewer box"; };
        chatEnv.uuid = [] { return std::string("AAAAAAAA-0000-4000-8000-000000000001"); };
        chatEnv.defaults = &defaults;
        chatEnv.clock = &clock;
        chat = std::make_unique<WatchChatController>(
            TalkbackController::create(TalkbackController::Role::viewer, {}, clock), line, chatEnv);
    }
    void TearDown() override
    {
        chat.reset();
        line.reset();
        voice.reset();
        MainQueue::drain();
    }
    test::FakeMessagingChannel& channel() { return network.channel(std::string("kivo:camera:") + room); }
    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }
    // The camera (client "camera-1" on its own connection) says something on "camera:voice".
    void cameraSays(json data)
    {
        data["ts"] = now();
        channel().deliver("camera:voice", data, "camera-1", "conn-cam");
        MainQueue::drain();
    }
    std::vector<json> sent(const std::string& action)
    {
        std::vector<json> out;
        for (const json& m : channel().sent("camera:voice"))
            if (m.value("action", "") == action) out.push_back(m);
        return out;
    }

    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    TestClock clock;
    test::FakeWatchNetwork network;
    std::unique_ptr<test::ScriptedOpenVoice> voice;
    std::shared_ptr<WatchOpenVoice> line;
    std::unique_ptr<WatchChatController> chat;
    int changes = 0;
};

TEST_F(WatchOpenVoiceLine, TheChatBringsTheLineToTheCameraAndTheKeyJoinsAndLeaves)
{
    line->setShareCode("123456");
    chat->connect(room, "");
    channel().addMember("camera-1", "conn-cam", {{"role", "camera"}});
    channel().setAttached(true); // the chat announces the viewer; the line asks for status
    channel().deliverPresence(MessagingChannel::Member::Event::enter, "camera-1", "conn-cam", json{{"role", "camera"}});
    MainQueue::drain();
    EXPECT_FALSE(sent("statusRequest").empty()) << "the line asks the camera for its status";
    EXPECT_FALSE(line->state().available);

    // The camera takes voices: the key offers the line; its published change reached the screen.
    const int before = changes;
    cameraSays({{"action", "status"}, {"enabled", true}, {"media", "livekit"}, {"count", 0}, {"max", 4}});
    EXPECT_TRUE(line->state().available);
    EXPECT_GT(changes, before);

    // The key joins: the request goes out, the camera grants, the room connects.
    line->join("Ana", nullptr);
    MainQueue::drain();
    ASSERT_EQ(sent("join").size(), 1u);
    EXPECT_EQ(sent("join")[0]["request"], requestID);
    EXPECT_TRUE(line->state().connecting);
    cameraSays({{"action", "grant"},
                {"to", chat->clientId()},
                {"request", requestID},
                {"media", "livekit"},
                {"room", "camera-return-123456"}});
    // The microphone opens on the transmitter's queue; the line is joined once it answers.
    EXPECT_TRUE(MainQueue::runUntil([&] { return line->state().joined; }, std::chrono::seconds(30)));
    ASSERT_EQ(voice->rooms.size(), 1u);
    EXPECT_TRUE(voice->rooms[0]->isConnected());
    line->setMuted(true);
    EXPECT_TRUE(line->state().muted);

    // The chat leaves (the screen's leave or the share's end): the line ends with it.
    chat->disconnect();
    MainQueue::drain();
    EXPECT_EQ(sent("leave").size(), 1u);
    EXPECT_FALSE(line->state().joined);
    EXPECT_FALSE(line->state().available);
    EXPECT_FALSE(voice->rooms[0]->isConnected());
}

} // namespace
} // namespace velmora
