/*
 * These tests drive a publisher that sends state when its fingerprint differs from the last one
 * sent, when a send is forced, or after the channel attaches again. Calls to schedule() are
 * gathered into one delayed publish on the test clock. The fixture's hooks supply the attached
 * flag and the state, and count the sends.
 */
#include "Velmora/control/CameraStatePublisher.h"

#include "tests/support/clock/TestClock.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// A publisher whose state is `fingerprint` and whose sends are counted.
class CameraStatePublisherTest : public ::testing::Test {
protected:
    // These members are declared before the publisher because it is built from the clock and its
    // hooks read the others through "this".
    TestClock clock;
    bool attached = true;
    std::string fingerprint = "a";
    int sends = 0;
    // Work handed to the publisher's executor runs at once, so a delayed publish is finished by
    // the time clock.advance() returns.
    CameraStatePublisher publisher{clock, [](std::function<void()> work) { work(); },
                                   CameraStatePublisher::Hooks{
                                       [this] { return attached; },
                                       [this] { return std::make_pair(json{{"f", fingerprint}}, fingerprint); },
                                       [this](const json&) { ++sends; },
                                   }};
};

TEST_F(CameraStatePublisherTest, UnforcedPublishNeedsAChange)
{
    publisher.publish(false);
    publisher.publish(false);
    EXPECT_EQ(sends, 1);
    publisher.publish(true);
    EXPECT_EQ(sends, 2) << "forced goes out unchanged";
    fingerprint = "b";
    publisher.publish(false);
    EXPECT_EQ(sends, 3);
}

TEST_F(CameraStatePublisherTest, NothingWhileNotAttached)
{
    attached = false;
    publisher.publish(true);
    publisher.schedule();
    // One second is well past the 0.3 s delay, so the scheduled publish has come due and been
    // dropped, and isn't just still waiting.
    clock.advance(seconds(1));
    EXPECT_EQ(sends, 0);
}

TEST_F(CameraStatePublisherTest, EveryAttachPublishesAgain)
{
    publisher.publish(false);
    publisher.channelAttached();
    publisher.publish(false);
    EXPECT_EQ(sends, 2) << "a viewer that joined during the reconnect sees the state unasked";
    // The attach is good for one repeat; after that an unchanged fingerprint is held back again.
    publisher.publish(false);
    EXPECT_EQ(sends, 2);
}

TEST_F(CameraStatePublisherTest, BurstOfSchedulesIsOnePublishAfterTheLast)
{
    // The schedules fall at 0, 100, 200, 300 and 400 ms, and the loop ends at 500 ms. Each one
    // restarts the delay, so the publish is due at 400 + 300 = 700 ms: nothing at 699, one send at
    // 700.
    for (int i = 0; i < 5; ++i) {
        publisher.schedule();
        clock.advance(milliseconds(100));
    }
    EXPECT_EQ(sends, 0);
    clock.advance(milliseconds(199));
    EXPECT_EQ(sends, 0);
    clock.advance(milliseconds(1));
    EXPECT_EQ(sends, 1) << "0.3 s after the fifth schedule";
    // The long wait shows that the four earlier schedules left no timers behind.
    clock.advance(seconds(5));
    EXPECT_EQ(sends, 1);
}

} // namespace
} // namespace velmora
