#include "base/DispatchQueue.h"

#include "tests/support/ThreadStarts.h"
#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

// Work posted from several threads runs one item at a time and, per poster, in posting order.
TEST(DispatchQueue, SerialOrderUnderConcurrentPosting)
{
    for (const auto linger : {Clock::Duration::zero(), Clock::Duration(std::chrono::microseconds(20))}) {
        constexpr int kThreads = 8;
        constexpr int kPerThread = 2000;
        std::vector<std::vector<int>> seen(kThreads);
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        {
            DispatchQueue queue("io.velmora.test.serial", linger);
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

// Work posted by a running task goes behind everything already posted, also when the worker
// took that earlier work in the same batch as the running task.
TEST(DispatchQueue, WorkPostedFromTheQueueRunsBehindEarlierWork)
{
    std::vector<std::string> seen; // written on the queue only
    {
        DispatchQueue queue("io.velmora.test.fifo");
        std::mutex gate;
        std::unique_lock hold(gate); // keeps the queue busy until everything is posted
        queue.async([&] { std::lock_guard wait(gate); });
        queue.async([&] {
            seen.push_back("a");
            queue.async([&] { seen.push_back("a2"); });
        });
        queue.async([&] { seen.push_back("b"); });
        queue.async([&] { seen.push_back("c"); });
        hold.unlock();
        queue.sync([] {});
        queue.async([&] { seen.push_back("d"); });
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "a2", "d"}));
}

// The worker is woken only while it waits. Each round posts onto an idle queue from another
// thread and waits for that one item, so a post that found the worker about to sleep and did not
// wake it would stall a round past its deadline. A lingering worker is caught at every point of
// its linger too: posts come while it watches, as it stops watching, and after it sleeps.
TEST(DispatchQueue, EveryPostToAnIdleQueueIsRun)
{
    for (const auto linger : {Clock::Duration::zero(), Clock::Duration(std::chrono::microseconds(1)),
                              Clock::Duration(std::chrono::microseconds(40))}) {
        DispatchQueue queue("io.velmora.test.wake", linger);
        std::mutex mutex;
        std::condition_variable changed;
        int ran = 0; // guarded by mutex
        for (int round = 1; round <= 5000; ++round) {
            std::thread poster([&] {
                queue.async([&] {
                    std::lock_guard lock(mutex);
                    ++ran;
                    changed.notify_one();
                });
            });
            std::unique_lock lock(mutex);
            const bool done = changed.wait_for(lock, std::chrono::seconds(10), [&] { return ran == round; });
            lock.unlock();
            poster.join();
            ASSERT_TRUE(done) << "round " << round << " was never run (linger " << linger.count() << " ns)";
        }
    }
}

// sync() from several threads at once, each after posting its own work: each caller's sync
// runs after that caller's earlier work and returns the caller's own result.
TEST(DispatchQueue, ConcurrentSyncsEachSeeTheirOwnEarlierWork)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    DispatchQueue queue("io.velmora.test.syncs");
    std::vector<int> count(kThreads, 0); // written on the queue only
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 1; i <= kRounds; ++i) {
                queue.async([&, t] { ++count[t]; });
                if (queue.sync([&, t] { return count[t]; }) != i) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}

// Captures too large to be kept inline, and move-only ones, run and are released on the queue,
// exactly once each.
TEST(DispatchQueue, LargeAndMoveOnlyCapturesAreReleasedOnTheQueue)
{
    struct Probe {
        std::atomic<int>* releasedOnQueue;
        std::atomic<int>* releasedElsewhere;
        const DispatchQueue* queue;
        ~Probe() { ++*(queue->isCurrent() ? releasedOnQueue : releasedElsewhere); }
    };
    std::atomic<int> onQueue{0};
    std::atomic<int> elsewhere{0};
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("io.velmora.test.captures");
        for (int i = 0; i < 50; ++i) {
            std::unique_ptr<Probe> probe(new Probe{&onQueue, &elsewhere, &queue});
            std::array<char, 256> large{};
            large[255] = 1;
            queue.async([&ran, large, probe = std::move(probe)] { ran += large[255]; });
            queue.async([&ran, probe = std::unique_ptr<Probe>(new Probe{&onQueue, &elsewhere, &queue})] { ++ran; });
        }
    }
    EXPECT_EQ(ran, 100);
    EXPECT_EQ(onQueue, 100);
    EXPECT_EQ(elsewhere, 0);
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

// Making a queue costs its maker a post, not a thread's creation (the maker is often the GUI
// thread): the worker is started elsewhere, and the work posted before it runs waits for it.
TEST(DispatchQueue, TheMakerStartsNoThread)
{
    DispatchQueue first("io.velmora.test.first"); // the process's first queue may make the starter
    const int before = test::threadsStartedHere();
    std::array<int, 4> seen{-1, -1, -1, -1}; // slot i written on queue i, read after its sync
    {
        std::vector<std::unique_ptr<DispatchQueue>> queues;
        for (int i = 0; i < 4; ++i) {
            queues.push_back(std::make_unique<DispatchQueue>("io.velmora.test.maker"));
            queues.back()->async([&seen, i] { seen[i] = i; });
        }
        for (auto& queue : queues) EXPECT_EQ(queue->sync([] { return DispatchQueue::currentLabel(); }), "io.velmora.test.maker");
        queues.push_back(std::make_unique<DispatchQueue>("io.velmora.test.unused")); // let go before its worker may run
    }
    EXPECT_EQ(test::threadsStartedHere(), before);
    EXPECT_EQ(seen, (std::array<int, 4>{0, 1, 2, 3}));
}

// A forked child has none of its parent's threads, the starter included: its queues still run.
TEST(DispatchQueue, AForkedChildRunsQueuesOfItsOwn)
{
    DispatchQueue parent("io.velmora.test.parent");
    parent.sync([] {});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DispatchQueue queue("io.velmora.test.child");
        const int value = queue.sync([] { return 42; });
        ::_exit(value == 42 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
