#include "base/DispatchQueue.h"

#include "base/TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Work posted from several threads runs one item at a time and, per poster, in posting order.
TEST(DispatchQueue, SerialOrderUnderConcurrentPosting)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        DispatchQueue queue("io.velmora.test.serial");
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    queue.async([&, t, i] {
                        if (running.fetch_add(1) != 0) overlapped = true;
                        seen[t].push_back(i); // unguarded on purpose: the queue is the guard
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& p : posters) p.join();
    } // the destructor drains the queue
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

// sync() from a foreign thread waits for earlier work, runs on the queue and returns its value.
TEST(DispatchQueue, SyncFromForeignThreadSeesEarlierWork)
{
    DispatchQueue queue("io.velmora.test.sync");
    int value = 0;
    for (int i = 0; i < 100; ++i) queue.async([&] { ++value; });
    std::string label;
    const int result = queue.sync([&] {
        label = DispatchQueue::currentLabel();
        return value;
    });
    EXPECT_EQ(result, 100);
    EXPECT_EQ(label, "io.velmora.test.sync");
    EXPECT_FALSE(queue.isCurrent());
}

// A queue destroyed by its own task (its owner released from the queue) still runs the work
// queued behind that task before the destructor returns, while the owner is still there.
TEST(DispatchQueue, DestroyedFromOwnTaskRunsQueuedWorkBeforeReturning)
{
    struct Owner {
        int value = 7;
        DispatchQueue queue{"io.velmora.test.owner"};
    };
    auto* owner = new Owner();
    std::atomic<bool> deleted{false};
    std::vector<int> seen; // written on the queue, read after it is gone
    std::mutex gate;
    std::unique_lock hold(gate); // keeps the queue busy until everything is posted
    owner->queue.async([&] { std::lock_guard wait(gate); });
    owner->queue.async([&, owner] {
        delete owner;
        deleted = true;
    });
    for (int i = 0; i < 3; ++i) {
        owner->queue.async([&, owner] {
            seen.push_back(deleted ? -1 : owner->value); // the owner must still exist here
            owner->queue.async([&] { seen.push_back(deleted ? -1 : 0); }); // posted while closing
        });
    }
    hold.unlock();
    while (!deleted) std::this_thread::yield();
    // The detached worker ends by itself; nothing is left to run.
    EXPECT_EQ(seen, (std::vector<int>{7, 7, 7, 0, 0, 0}));
}

// asyncAfter runs the work on the queue once the clock reaches the deadline, and not before;
// work whose queue is gone by then is dropped.
TEST(DispatchQueue, AsyncAfterFollowsTheClock)
{
    TestClock clock;
    std::atomic<int> ran{0};
    std::string label;
    {
        DispatchQueue queue("io.velmora.test.after");
        queue.asyncAfter(seconds(2), [&] { label = DispatchQueue::currentLabel(); ++ran; }, clock);
        queue.asyncAfter(seconds(5), [&] { ran += 100; }, clock);
        clock.advance(seconds(1.999));
        queue.sync([] {});
        EXPECT_EQ(ran, 0);
        clock.advance(seconds(0.001));
        queue.sync([] {});
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(label, "io.velmora.test.after");
    }
    clock.advance(seconds(10)); // the queue is gone: dropped, nothing touched
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

// A poster outlives its queue harmlessly.
TEST(DispatchQueue, PosterAfterQueueIsGoneDoesNothing)
{
    std::function<void(std::function<void()>)> post;
    int ran = 0;
    {
        DispatchQueue queue("io.velmora.test.poster");
        post = queue.poster();
        post([&] { ++ran; });
    }
    post([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

// Queues created and destroyed in a loop with work in flight leave nothing running behind.
TEST(DispatchQueue, CreateDestroyLoop)
{
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        DispatchQueue queue("io.velmora.test.loop");
        auto post = queue.poster();
        for (int j = 0; j < 10; ++j) queue.async([&] { ++ran; });
        std::thread other([post, &ran] { post([&ran] { ++ran; }); });
        other.join();
    }
    EXPECT_EQ(ran, 200 * 11);
}

TEST(DispatchQueueDeathTest, SyncOntoOwnQueueAborts)
{
    EXPECT_DEATH(
        {
            DispatchQueue queue("io.velmora.test.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "io.velmora.test.self");
}

} // namespace
} // namespace velmora
