#include "Velmora/media/codec/ParallelRows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

namespace velmora {
namespace {

// Every part of every job runs exactly once and is finished when run() returns, with as many
// threads as parts, fewer, or none besides the caller; and the workers are reused, not
// restarted, from one job to the next.
TEST(ParallelRows, EachPartRunsOnceAndIsDoneWhenRunReturns)
{
    struct Case {
        int threads;
        int parts;
    };
    for (const Case c : {Case{4, 4}, Case{4, 9}, Case{4, 2}, Case{4, 1}, Case{4, 0}, Case{1, 5}, Case{0, 3}, Case{3, 64}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.parts << " parts");
        ParallelRows rows(c.threads);
        EXPECT_EQ(rows.threads(), std::max(1, c.threads));
        std::set<std::thread::id> threadsSeen;
        std::mutex seenMutex; // guards threadsSeen
        for (int job = 0; job < 200; ++job) {
            std::vector<std::atomic<int>> runs(std::size_t(std::max(0, c.parts)));
            rows.run(c.parts, [&](int part) {
                ASSERT_GE(part, 0);
                ASSERT_LT(part, c.parts);
                runs[std::size_t(part)].fetch_add(1);
                std::lock_guard lock(seenMutex);
                threadsSeen.insert(std::this_thread::get_id());
            });
            for (int i = 0; i < c.parts; ++i) ASSERT_EQ(runs[std::size_t(i)].load(), 1) << "job " << job << ", part " << i;
        }
        EXPECT_LE(threadsSeen.size(), std::size_t(rows.threads())) << "the same threads serve every job";
    }
}

} // namespace
} // namespace velmora
