#include "base/Timer.h"

#include "base/DispatchQueue.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace velmora {
namespace {

// An executor that keeps the handler posts for the test to run when it likes.
struct HeldPosts {
    std::vector<std::function<void()>> posts;
    Timer::Executor executor()
    {
        return [this](std::function<void()> work) { posts.push_back(std::move(work)); };
    }
    size_t runAll()
    {
        auto batch = std::move(posts);
        posts.clear();
        for (auto& work : batch) work();
        return batch.size();
    }
};

TEST(Timer, OneShotFiresOnceAtItsDeadline)
{
    TestClock clock;
    HeldPosts held;
    int fired = 0;
    Timer timer(clock, held.executor(), seconds(1), false, [&] { ++fired; });
    clock.advance(seconds(0.999));
    EXPECT_EQ(held.runAll(), 0u);
    clock.advance(seconds(0.001));
    EXPECT_EQ(held.runAll(), 1u);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isActive());
    clock.advance(seconds(10));
    EXPECT_EQ(held.runAll(), 0u);
    EXPECT_EQ(fired, 1);
}

// A repeating timer keeps its phase: after a long advance its next deadline is still a whole
// number of intervals from the start. Deadlines passed while a handler is still waiting to run
// fold into that one handler, so a slow queue never collects a backlog of timer work.
TEST(Timer, RepeatingKeepsPhaseAndFoldsMissedFires)
{
    TestClock clock;
    HeldPosts held;
    int fired = 0;
    Timer timer(clock, held.executor(), seconds(1), true, [&] { ++fired; });
    clock.advance(seconds(10.5));
    EXPECT_EQ(held.runAll(), 1u);
    EXPECT_EQ(fired, 1);
    clock.advance(seconds(0.5)); // 11 s: on the original phase
    EXPECT_EQ(held.runAll(), 1u);
    clock.advance(seconds(0.999));
    EXPECT_EQ(held.runAll(), 0u);
    clock.advance(seconds(0.001)); // 12 s
    EXPECT_EQ(held.runAll(), 1u);
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(clock.pendingCount(), 1u);
}

// A clock that calls back late (a busy system) must not make the timer fire once per missed
// deadline in a burst; the next deadline is the first one on the phase after now.
TEST(Timer, LateCallbackSkipsToTheNextDeadlineOnPhase)
{
    class ManualClock final : public Clock {
    public:
        TimePoint now() const override { return now_; }
        WallTime wallNow() const override { return {}; }
        TimerId schedule(TimePoint deadline, std::function<void()> fire) override
        {
            scheduled.emplace(++lastId_, std::make_pair(deadline, std::move(fire)));
            return lastId_;
        }
        void cancel(TimerId id) override { scheduled.erase(id); }
        TimePoint now_{};
        TimerId lastId_ = 0;
        std::map<TimerId, std::pair<TimePoint, std::function<void()>>> scheduled;
    } clock;
    HeldPosts held;
    Timer timer(clock, held.executor(), seconds(1), true, [] {});
    ASSERT_EQ(clock.scheduled.size(), 1u);
    auto [deadline, fire] = std::move(clock.scheduled.begin()->second);
    clock.scheduled.clear();
    EXPECT_EQ(deadline, Clock::TimePoint(seconds(1)));
    clock.now_ = Clock::TimePoint(seconds(4.5)); // called back 3.5 s late
    fire();
    ASSERT_EQ(clock.scheduled.size(), 1u);
    EXPECT_EQ(clock.scheduled.begin()->second.first, Clock::TimePoint(seconds(5)));
    EXPECT_EQ(held.runAll(), 1u);
}

// Cancelled on the target queue, a timer runs no handler afterwards, not even one that was
// already posted behind the cancelling task.
TEST(Timer, CancelOnTargetQueueStopsPostedHandler)
{
    TestClock clock;
    DispatchQueue queue("io.velmora.test.timer");
    std::atomic<int> fired{0};
    auto timer = Timer::onQueue(queue, seconds(1), true, [&] { ++fired; }, clock);

    std::mutex m;
    std::condition_variable cv;
    bool advanced = false;
    queue.async([&] { // holds the queue until the handler is posted behind it, then cancels
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return advanced; });
        timer->cancel();
    });
    clock.advance(seconds(1));
    {
        std::lock_guard lock(m);
        advanced = true;
    }
    cv.notify_one();
    queue.sync([] {});
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(timer->isActive());
    clock.advance(seconds(5));
    queue.sync([] {});
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

// A repeating handler that cancels its own timer is not called again.
TEST(Timer, HandlerCancellingItsTimerRunsNoMore)
{
    TestClock clock;
    DispatchQueue queue("io.velmora.test.timer.self");
    int fired = 0;
    std::unique_ptr<Timer> timer;
    timer = Timer::onQueue(queue, seconds(1), true, [&] {
        if (++fired == 2) timer->cancel();
    }, clock);
    for (int i = 0; i < 5; ++i) {
        clock.advance(seconds(1));
        queue.sync([] {});
    }
    EXPECT_EQ(queue.sync([&] { return fired; }), 2);
}

// A timer destroyed with its handler already posted runs nothing.
TEST(Timer, DestroyedTimerDropsPostedHandler)
{
    TestClock clock;
    HeldPosts held;
    int fired = 0;
    auto timer = std::make_unique<Timer>(clock, held.executor(), seconds(1), true, [&] { ++fired; });
    clock.advance(seconds(1));
    timer.reset();
    EXPECT_EQ(held.runAll(), 1u);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(Timer, OnMainRunsThroughTheMainQueue)
{
    MainQueue::drain();
    TestClock clock;
    int fired = 0;
    auto timer = Timer::onMain(seconds(0.25), true, [&] {
        EXPECT_TRUE(MainQueue::isMainThread());
        ++fired;
    }, clock);
    clock.advance(seconds(0.25));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(MainQueue::drain(), 1u);
    clock.advance(seconds(0.25));
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(fired, 2);
    timer.reset();
    clock.advance(seconds(1));
    EXPECT_EQ(MainQueue::drain(), 0u);
}

// Real-clock timers started and destroyed in a loop: once destroyed and the queue has run
// what it holds, the handler count no longer moves.
TEST(Timer, StartStopLoopOnTheSystemClock)
{
    DispatchQueue queue("io.velmora.test.timer.loop");
    for (int i = 0; i < 50; ++i) {
        std::atomic<int> fired{0};
        std::mutex m;
        std::condition_variable cv;
        auto timer = Timer::onQueue(queue, std::chrono::microseconds(50), true, [&] {
            ++fired;
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired >= 2; }));
        }
        timer.reset();
        queue.sync([] {});
        const int after = fired;
        queue.sync([] {});
        EXPECT_EQ(fired, after);
    }
}

} // namespace
} // namespace velmora
