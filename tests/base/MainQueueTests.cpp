#include "base/MainQueue.h"

#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Each test starts and ends with an empty pump and no executor.
class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override { MainQueue::drain(); }
    void TearDown() override
    {
        MainQueue::setExecutor(nullptr);
        MainQueue::drain();
    }
};

// drain() runs what waits, in order, and what that work posts, on the calling thread.
TEST_F(MainQueueTest, DrainRunsInOrderIncludingFollowUps)
{
    std::vector<std::string> order;
    MainQueue::post([&] {
        order.push_back("a");
        MainQueue::post([&] { order.push_back("c"); });
    });
    MainQueue::post([&] { order.push_back("b"); });
    EXPECT_EQ(MainQueue::drain(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(MainQueue::drain(), 0u);
}

// Posts from other threads run on the main thread, each thread's in its order.
TEST_F(MainQueueTest, RunUntilRunsPostsFromOtherThreads)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<int>> seen(kThreads);
    int total = 0;
    bool allOnMain = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                MainQueue::post([&, t, i] {
                    allOnMain = allOnMain && MainQueue::isMainThread();
                    seen[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    EXPECT_TRUE(MainQueue::runUntil([&] { return total == kThreads * kEach; }, std::chrono::seconds(30)));
    for (auto& t : threads) t.join();
    EXPECT_TRUE(allOnMain);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

// A condition that comes true without anything being posted (a flag set by another thread)
// ends runUntil too, not only its timeout.
TEST_F(MainQueueTest, RunUntilSeesConditionsThatNeedNoPost)
{
    int calls = 0;
    EXPECT_TRUE(MainQueue::runUntil([&] { return ++calls >= 3; }, std::chrono::seconds(5)));
}

TEST_F(MainQueueTest, RunUntilGivesUpAtItsTimeout)
{
    EXPECT_FALSE(MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(20)));
}

// postAfter waits for the clock, then queues on the main thread.
TEST_F(MainQueueTest, PostAfterFollowsTheClock)
{
    TestClock clock;
    int ran = 0;
    MainQueue::postAfter(seconds(3), [&] { ++ran; }, clock);
    clock.advance(seconds(2.5));
    EXPECT_EQ(MainQueue::drain(), 0u);
    clock.advance(seconds(0.5));
    EXPECT_EQ(ran, 0); // queued, not run: it runs on the main thread
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(ran, 1);
}

// Installing an executor hands it what waits in the pump before anything posted later, even
// when another thread posts during the handover; removing it goes back to the pump.
TEST_F(MainQueueTest, SetExecutorKeepsOrderDuringHandover)
{
    std::vector<std::function<void()>> handed;
    std::vector<int> order;
    MainQueue::post([&] { order.push_back(1); });
    MainQueue::post([&] { order.push_back(2); });
    bool first = true;
    MainQueue::setExecutor([&](std::function<void()> work) {
        handed.push_back(std::move(work));
        if (first) {
            first = false;
            std::thread([&] { MainQueue::post([&] { order.push_back(3); }); }).join();
        }
    });
    MainQueue::post([&] { order.push_back(4); });
    for (auto& work : handed) work();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

    MainQueue::setExecutor(nullptr);
    MainQueue::post([&] { order.push_back(5); });
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(order.back(), 5);
}

} // namespace
} // namespace velmora
