// The viewer's open-voice line as the viewer screen holds it: the calls' OpenVoiceController
// behind WatchOpenVoice, bound to the camera channel by the chat controller, against the calls'
// scripted room. The chat's connection brings the line to the camera, the key's state follows
// the camera's status, the key's join opens the room, and the chat's disconnect ends it all.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "base/MainQueue.h"
#include "base/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/ui/viewer/FakeWatchMessaging.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

constexpr const char* room = "acme/cam-a";
constexpr const char* requestID = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";

// A microphone that is there and says nothing.
class SilentMicrophone final : public DuplexAudioDevice {
public:
    Result<void> start(Callbacks) override { return {}; }
    void stop() override {}
    int echoDelayMilliseconds() const override { return 0; }
};

class WatchOpenVoiceLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        OpenVoiceController::Environment voiceEnv;
        voiceEnv.makeMedia = [this] {
            rooms.push_back(std::make_shared<test::FakeRoomClient>());
            return LiveKitReturn::create(rooms.back(), [](const std::string& code, const std::optional<std::string>&,
                                                          const std::optional<std::string>& nonce, auto done) {
                done(ReturnTokenAPI::Credentials{"ws://room", "token", ReturnTokenAPI::roomName(code),
                                                 ReturnTokenAPI::viewerIdentity(nonce.value_or("")), std::nullopt});
            });
        };
        voiceEnv.makeTransmitter = [this] {
            OpenVoiceTransmitter::Parts parts;
            parts.isHeadphoneRoute = [] { return true; };
            parts.makeMicrophone = [] { return std::make_unique<SilentMicrophone>(); };
            parts.makeDuplex = [this] { return DuplexCallAudio::create(std::make_unique<SilentMicrophone>(), clock); };
            parts.clock = &clock;
            return OpenVoiceTransmitter::create(parts);
        };
        voiceEnv.isHeadphoneRoute = [] { return true; };
        voiceEnv.requestMicrophone = [](std::function<void(bool)> answer) { answer(true); };
        voiceEnv.requestCamera = [](std::function<void(bool)> answer) { answer(false); };
        voiceEnv.makeRequestID = [] { return std::string(requestID); };
        line = WatchOpenVoice::of(OpenVoiceController::create(OpenVoiceController::Role::viewer, voiceEnv, clock));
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
    std::vector<std::shared_ptr<test::FakeRoomClient>> rooms;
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
    EXPECT_TRUE(line->state().joined);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_TRUE(rooms[0]->isConnected());
    line->setMuted(true);
    EXPECT_TRUE(line->state().muted);

    // The chat leaves (the screen's leave or the share's end): the line ends with it.
    chat->disconnect();
    MainQueue::drain();
    EXPECT_EQ(sent("leave").size(), 1u);
    EXPECT_FALSE(line->state().joined);
    EXPECT_FALSE(line->state().available);
    EXPECT_FALSE(rooms[0]->isConnected());
}

} // namespace
} // namespace velmora
