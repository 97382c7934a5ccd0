// The listeners of a call's events: every subscriber hears, in the order it came; ending one
// subscription (by its handle, even from inside an event) leaves the others as they are.
#include "Velmora/calls/CallListeners.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(CallListeners, EveryListenerHearsAndEndingOneKeepsTheOthers)
{
    CallListeners<bool> cameraOn;
    std::vector<std::string> heard;
    CallSubscription screen = cameraOn.subscribe([&](bool on) { heard.push_back(on ? "screen:on" : "screen:off"); });
    CallSubscription media = cameraOn.subscribe([&](bool on) { heard.push_back(on ? "media:on" : "media:off"); });
    cameraOn(false);
    EXPECT_EQ(heard, (std::vector<std::string>{"screen:off", "media:off"}));

    heard.clear();
    screen.reset(); // the screen goes away
    EXPECT_FALSE(screen);
    cameraOn(true);
    EXPECT_EQ(heard, (std::vector<std::string>{"media:on"}));

    // A new screen subscribes beside the media instead of replacing it.
    heard.clear();
    {
        CallSubscription next = cameraOn.subscribe([&](bool) { heard.push_back("next"); });
        cameraOn(true);
    }
    cameraOn(true);
    EXPECT_EQ(heard, (std::vector<std::string>{"media:on", "next", "media:on"}));
    EXPECT_EQ(cameraOn.size(), 1u);
}

TEST(CallListeners, ChangesMadeWhileAnEventRunsApplyAtOnce)
{
    CallListeners<> ended;
    std::vector<std::string> heard;
    CallSubscription second;
    CallSubscription added;
    // The first listener ends the second one's subscription and adds a third.
    CallSubscription first = ended.subscribe([&] {
        heard.push_back("first");
        second.reset();
        if (!added) added = ended.subscribe([&] { heard.push_back("added"); });
    });
    second = ended.subscribe([&] { heard.push_back("second"); });
    // A listener that unsubscribes itself while it runs.
    CallSubscription self;
    self = ended.subscribe([&] {
        heard.push_back("self");
        self.reset();
    });
    ended();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "self"})) << "the removed one is skipped, the new one waits";
    heard.clear();
    ended();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "added"}));
}

TEST(CallListeners, ASubscriptionMayOutliveItsList)
{
    CallSubscription kept;
    {
        CallListeners<int> list;
        kept = list.subscribe([](int) {});
        CallSubscription moved = std::move(kept);
        EXPECT_FALSE(kept);
        EXPECT_EQ(list.size(), 1u);
        kept = std::move(moved);
    }
    kept.reset(); // the list is gone: nothing to do, nothing to crash
    EXPECT_FALSE(kept);
}

} // namespace
} // namespace velmora
