#include "base/ProcessEnd.h"

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/ThreadsAtExit.h"
#include "tests/support/ThreadsAtExit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool threadRuns(const std::string& name)
{
    const auto names = otherThreads();
    return std::find(names.begin(), names.end(), name) != names.end();
}


// Each case ends the process's workers in a child of its own (the ends are the process's, once):
// the child exits 0 when every check held, else prints what failed and exits 1.
#define CHILD_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "failed: %s\n", #condition);                                      \
            std::_Exit(1);                                                                         \
        }                                                                                          \
    } while (0)

// The ends run newest first (the reverse of the starts), each once; an end registered while
// they run, or after, runs at once.
TEST(ProcessEndDeathTest, EndsRunNewestFirstOnceAndLateOnesAtOnce)
{
    EXPECT_EXIT(
        {
            std::vector<std::string> order;
            processEnd::add("first", [&] { order.push_back("first"); });
            processEnd::add("second", [&] {
                order.push_back("second");
                // A worker started by another's end.
                processEnd::add("started by second", [&] { order.push_back("started by second"); });
            });
            processEnd::add("third", [&] { order.push_back("third"); });
            CHILD_CHECK(!processEnd::begun());
            const auto ran = processEnd::runAll();
            CHILD_CHECK(processEnd::begun());
            CHILD_CHECK((order == std::vector<std::string>{"third", "second", "started by second", "first"}));
            CHILD_CHECK((ran == std::vector<std::string>{"third", "second", "first"}));
            CHILD_CHECK(processEnd::runAll().empty());
            processEnd::add("after", [&] { order.push_back("after"); });
            CHILD_CHECK(order.back() == "after");
            CHILD_CHECK(order.size() == 5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A queue kept for the whole process: its end runs what was queued, in order, and joins its
// worker; what is posted afterwards runs at once on the posting thread, as the queue's own
// work, and nothing is lost or run twice.
TEST(ProcessEndDeathTest, AFinishedQueueHasNoThreadAndRunsLaterWorkOnThePoster)
{
    EXPECT_EXIT(
        {
            static auto* queue = new DispatchQueue("test.kept");
            processEnd::add(*queue);
            std::vector<int> ran; // touched by one thread at a time: the queue's, then this one
            std::promise<void> started;
            std::promise<void> release;
            auto held = release.get_future().share();
            queue->async([&started, held] {
                started.set_value();
                held.wait();
            });
            for (int i = 0; i < 100; ++i) queue->async([&ran, i] { ran.push_back(i); });
            // Work that takes a while: the end returns only once it has run.
            std::atomic<bool> slowRan{false};
            queue->async([&slowRan] {
                std::this_thread::sleep_for(100ms);
                slowRan = true;
            });
            started.get_future().wait();
            CHILD_CHECK(threadRuns("test.kept"));
            release.set_value();
            processEnd::runAll();
            CHILD_CHECK(slowRan);
            CHILD_CHECK(ran.size() == 100);
            CHILD_CHECK(std::is_sorted(ran.begin(), ran.end()));
            CHILD_CHECK(test::threadGone("test.kept"));

            const auto poster = std::this_thread::get_id();
            std::thread::id ranOn;
            bool current = false;
            queue->async([&] {
                ranOn = std::this_thread::get_id();
                current = queue->isCurrent();
                ran.push_back(100);
                queue->async([&] { ran.push_back(101); }); // posted from its own work
            });
            CHILD_CHECK(ranOn == poster);
            CHILD_CHECK(current);
            CHILD_CHECK(!queue->isCurrent());
            CHILD_CHECK(queue->sync([] { return 7; }) == 7);
            CHILD_CHECK(ran.size() == 102 && ran[100] == 100 && ran[101] == 101);
            bool dropped = true;
            queue->poster()([&] { dropped = false; });
            CHILD_CHECK(dropped);
            queue->finish(); // again: nothing to do
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Work posted from other threads while the queue finishes runs exactly once, whether the
// worker took it or the finish found it after the worker had gone.
TEST(ProcessEndDeathTest, WorkPostedWhileTheQueueFinishesRunsOnce)
{
    EXPECT_EXIT(
        {
            for (int round = 0; round < 50; ++round) {
                DispatchQueue queue("test.racing");
                constexpr int kPosters = 4;
                constexpr int kEach = 200;
                std::atomic<int> ran{0};
                std::atomic<bool> go{false};
                std::vector<std::thread> posters;
                for (int p = 0; p < kPosters; ++p) {
                    posters.emplace_back([&] {
                        while (!go) std::this_thread::yield();
                        for (int i = 0; i < kEach; ++i) queue.async([&] { ran.fetch_add(1); });
                    });
                }
                go = true;
                queue.finish();
                for (auto& poster : posters) poster.join();
                CHILD_CHECK(ran.load() == kPosters * kEach);
            } // each destroyed after its finish: nothing left to join
            CHILD_CHECK(test::threadGone("test.racing"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The system clock's timer thread is one of the process's workers: it runs from the first
// timer on and is gone after the ends; a timer asked for later never fires.
TEST(ProcessEndDeathTest, TheSystemClocksTimerThreadEnds)
{
    EXPECT_EXIT(
        {
            std::promise<void> fired;
            Clock::system().schedule(Clock::system().now(), [&] { fired.set_value(); });
            CHILD_CHECK(fired.get_future().wait_for(10s) == std::future_status::ready);
            CHILD_CHECK(threadRuns("velmora.clock"));
            processEnd::runAll();
            CHILD_CHECK(test::threadGone("velmora.clock"));
            // No thread is started again for it (a thread's start shows in the task list at once).
            bool late = false;
            Clock::system().schedule(Clock::system().now(), [&] { late = true; });
            CHILD_CHECK(!threadRuns("velmora.clock"));
            CHILD_CHECK(!late);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The components' check of their end: a thread started since and left running counts, by its
// name; the process's registered workers, and the library threads a test names, do not.
TEST(ProcessEndDeathTest, ThreadsLeftSinceNamesAThreadLeftButNotTheProcesssWorkers)
{
    EXPECT_EXIT(
        {
            const auto before = otherThreads();
            static auto* kept = new DispatchQueue("io.velmora.test.process-wide");
            processEnd::add(*kept);
            kept->sync([] {});
            std::promise<void> release;
            auto held = release.get_future().share();
            std::promise<void> named;
            std::thread left([held, &named] {
                pthread_setname_np(pthread_self(), "test.left");
                named.set_value();
                held.wait();
            });
            std::promise<void> libraryNamed;
            std::thread library([held, &libraryNamed] {
                pthread_setname_np(pthread_self(), "lib:worker");
                libraryNamed.set_value();
                held.wait();
            });
            named.get_future().wait();
            libraryNamed.get_future().wait();
            const auto found = test::threadsLeftSince(before, {"lib:"}, 100ms);
            CHILD_CHECK((found == std::vector<std::string>{"test.left"}));
            release.set_value();
            left.join();
            library.join();
            CHILD_CHECK(test::threadsLeftSince(before, {}, 5s).empty());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velmora
