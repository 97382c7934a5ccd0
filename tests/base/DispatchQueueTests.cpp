#include "base/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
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
