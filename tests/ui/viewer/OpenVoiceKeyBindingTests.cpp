// The viewer's voice key drives the viewer's controller and shows its state.
#include "Velmora/ui/viewer/OpenVoiceKeyBinding.h"

#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/calls/FakeMessagingChannel.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Runs a real viewer controller over a fake channel and checks that the key mirrors its state and
// passes on join, mute and leave. The main queue is drained wherever an answer may arrive through
// it.
TEST(OpenVoiceKeyBinding, KeyShowsTheControllersStateAndJoins)
{
    // Work left by an earlier test would otherwise run inside this one's drains.
    MainQueue::drain();
    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    OpenVoiceController::Environment env;
    env.requestMicrophone = [](auto answer) { answer(true); };
    auto voice = OpenVoiceController::create(OpenVoiceController::Role::viewer, env, clock);
    voice->setShareCode("123456");
    auto channel = std::make_shared<test::FakeMessagingChannel>();
    channel->members = {{"camera-1", nlohmann::json{{"role", "camera"}}}};
    voice->attach(channel, "viewer-a");
    OpenVoiceKeyBinding key(voice);
    EXPECT_FALSE(key.state().available);

    // Taken from the controller's own clock, 1800000000 seconds, so the status report has no age
    // when it arrives.
    const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    channel->deliver("camera:voice",
                     nlohmann::json{{"action", "status"}, {"enabled", true}, {"media", "livekit"}, {"count", 0}, {"ts", now}},
                     std::string("camera-1"));
    MainQueue::drain();
    EXPECT_TRUE(key.state().available);
    key.join("Me", nullptr);
    MainQueue::drain();
    EXPECT_TRUE(key.state().connecting);
    EXPECT_EQ(key.state().status, "Connecting\u2026");
    key.setMuted(true);
    EXPECT_TRUE(key.state().muted);
    key.leave();
    // Checked without a drain: leaving must show at once.
    EXPECT_FALSE(key.state().connecting);
    auto sent = channel->sent("camera:voice");
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& m) { return m["action"] == "leave"; }), 1);
    // Detach, then drain, while the clock and channel still exist.
    voice->detach();
    MainQueue::drain();
}

} // namespace
} // namespace velmora
