#include "camera-extension/pipewire/PipeWireChainLoop.h"

#include <pipewire/pipewire.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

Clock::TimePoint monotonicNow()
{
    return Clock::TimePoint(std::chrono::duration_cast<Clock::Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

// A PipeWire loop of its own, with no daemon: the chain's timer is all that runs on it.
class ChainLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("chain-loop-test", nullptr);
        ASSERT_NE(loop, nullptr);
        ASSERT_GE(pw_thread_loop_start(loop), 0);
        pw_thread_loop_lock(loop);
        chain = PipeWireChainLoop::make(loop, [this] {
            std::lock_guard lock(mutex);
            events.push_back("after");
        });
        pw_thread_loop_unlock(loop);
        ASSERT_NE(chain, nullptr);
    }
    void TearDown() override
    {
        if (chain) {
            pw_thread_loop_lock(loop);
            chain->close();
            pw_thread_loop_unlock(loop);
        }
        pw_thread_loop_stop(loop);
        pw_thread_loop_destroy(loop);
    }
    std::function<void()> record(std::string name)
    {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            events.push_back(name);
            onLoopThread = onLoopThread && pw_thread_loop_in_thread(loop) && chain->inStep();
        };
    }
    std::vector<std::string> recorded()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    pw_thread_loop* loop = nullptr;
    std::shared_ptr<PipeWireChainLoop> chain;
    std::mutex mutex;
    std::vector<std::string> events;
    bool onLoopThread = true;
};

TEST_F(ChainLoopTest, StepsRunOnTheLoopInTheOrderOfTheirTimesThenTheNodeLooks)
{
    const auto now = monotonicNow();
    // Posted from another thread, out of order; the past one is due at once.
    std::thread poster([&] {
        chain->runAt(now + 60ms, record("third"));
        chain->runAt(now + 30ms, record("second"));
        chain->runAt(now - 1s, record("first"));
    });
    poster.join();
    // Posted after "third" for the same time: it runs after it.
    std::promise<void> last;
    chain->runAt(now + 60ms, [&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
    chain->drain(); // the node's look after that batch
    std::vector<std::string> steps;
    for (const auto& e : recorded()) {
        if (e != "after") steps.push_back(e);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(onLoopThread);
    EXPECT_EQ(recorded().back(), "after") << "the node looks for what the steps handed it after them";
    EXPECT_FALSE(chain->inStep()) << "off the loop's thread no step runs";
}

TEST_F(ChainLoopTest, AStepPostsTheNextOneAndAClosedLoopRunsNothingMore)
{
    std::atomic<int> runs{0};
    std::function<void()> again = [&] {
        if (++runs < 3) chain->runAt(monotonicNow(), again);
    };
    chain->runAt(monotonicNow(), again);
    for (int i = 0; i < 3; ++i) chain->drain();
    EXPECT_EQ(runs, 3);

    pw_thread_loop_lock(loop);
    chain->close();
    pw_thread_loop_unlock(loop);
    chain->runAt(monotonicNow(), [&] { ++runs; });
    chain->drain(); // returns: a closed loop has nothing to wait for
    EXPECT_EQ(runs, 3);
}

} // namespace
} // namespace velmora
