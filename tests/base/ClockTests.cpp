#include "base/Clock.h"

#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

// The waiting side of a thread that times its own work: it waits for `deadline` on `clock`
// unless `woken` is set first, and tells which ended the wait.
struct Sleeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false; // guarded by mutex

    bool sleepUntil(Clock& clock, Clock::TimePoint deadline)
    {
        std::unique_lock lock(mutex);
        while (!woken && clock.now() < deadline) clock.waitUntil(wake, lock, deadline);
        return woken;
    }

    void wakeUp()
    {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        wake.notify_all();
    }
};

// A deadline far off: only the notification can end the wait.
TEST(ClockWaitUntil, ANotificationEndsTheWaitBeforeTheDeadline)
{
    TestClock testClock;
    for (Clock* clock : {&Clock::system(), static_cast<Clock*>(&testClock)}) {
        Sleeper sleeper;
        std::thread waker([&] { sleeper.wakeUp(); });
        EXPECT_TRUE(sleeper.sleepUntil(*clock, clock->now() + std::chrono::hours(1)));
        waker.join();
    }
}

TEST(ClockWaitUntil, TheDeadlineEndsTheWaitWithoutANotification)
{
    Sleeper onSystem;
    EXPECT_FALSE(onSystem.sleepUntil(Clock::system(), Clock::system().now() + std::chrono::milliseconds(5)));

    // A test clock's deadline passes when the test moves the clock, from another thread.
    TestClock clock;
    Sleeper onTest;
    const auto deadline = clock.now() + std::chrono::hours(1);
    std::thread mover([&] { clock.advance(std::chrono::hours(1)); });
    EXPECT_FALSE(onTest.sleepUntil(clock, deadline));
    mover.join();
}

} // namespace
} // namespace velmora
