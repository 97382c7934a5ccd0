// The finisher the recording controller hands a take's remaining work to: the work runs off
// the caller's thread, in the order handed, and the process's wait for it at exit says
// whether it all finished in time.
#include "VelmoraRecording/RecordingFinisher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(RecordingFinisher, RunsWhatItIsHandedInOrderOffTheCallersThreadAndSaysWhenAllIsDone)
{
    RecordingFinisher finisher;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    finisher.hand([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; }); // a disk that does not answer yet
        order.push_back(1);
        threads.push_back(std::this_thread::get_id());
    });
    auto held = std::make_shared<int>(2);
    std::weak_ptr<int> released = held;
    finisher.hand([&, held = std::move(held)] {
        std::lock_guard lock(mutex);
        order.push_back(*held);
        threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(finisher.unfinished(), 2u);
    EXPECT_FALSE(finisher.waitUntilFinished(std::chrono::milliseconds(50))) << "said finished while work was held";
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    ASSERT_TRUE(finisher.waitUntilFinished(std::chrono::seconds(60)));
    EXPECT_EQ(finisher.unfinished(), 0u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_TRUE(released.expired()) << "what the work held outlived its finishing";
}

} // namespace
} // namespace velmora
