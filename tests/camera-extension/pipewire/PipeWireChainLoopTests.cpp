#include "camera-extension/pipewire/PipeWireChainLoop.h"
#include "tests/support/camera/PipeWireNodeLoop.h"

#include <pipewire/pipewire.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A PipeWire loop of its own, with no daemon: the chain's timer and watches are all that run on it.
class ChainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(chain, nullptr); }

    std::function<void()> record(std::string name)
    {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            events.push_back(name);
            onLoopThread = onLoopThread && pw_data_loop_in_thread(loop) && chain->inStep();
        };
    }
    std::vector<std::string> recorded()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<std::string> events;
    bool onLoopThread = true;
    test::PipeWireNodeLoop node{[this] {
        std::lock_guard lock(mutex);
        events.push_back("after");
    }};
    pw_data_loop* loop = node.loop();
    std::shared_ptr<PipeWireChainLoop> chain = node.chain();
};

TEST_F(ChainLoopTest, StepsRunOnTheLoopInTheOrderOfTheirTimesThenTheNodeLooks)
{
    const auto now = Clock::system().now();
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
        if (++runs < 3) chain->runAt(Clock::system().now(), again);
    };
    chain->runAt(Clock::system().now(), again);
    for (int i = 0; i < 3; ++i) chain->drain();
    EXPECT_EQ(runs, 3);

    node.close();
    chain->runAt(Clock::system().now(), [&] { ++runs; });
    chain->drain(); // returns: a closed loop has nothing to wait for
    EXPECT_EQ(runs, 3);
}

// The sink's socket is read on the node's loop: a frame that arrives when it is due is taken
// in, delivered and queued to the node in the wake its arrival causes, not one more.
TEST_F(ChainLoopTest, AWatchedDescriptorsDueStepsRunInItsOwnWakeBeforeItsEnd)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
    std::promise<void> ended;
    auto watch = chain->watchReadable(
        pipe[0],
        [&] {
            char byte;
            while (::read(pipe[0], &byte, 1) == 1) {
            }
            record("read")();
            chain->runAt(Clock::system().now(), record("due now"));
            chain->runAt(Clock::system().now() + PipeWireChainLoop::dueWindow / 2, record("due within the window"));
            chain->runAt(Clock::system().now() + 1h, record("later"));
        },
        [&] {
            record("end of the wake")();
            ended.set_value();
        });
    ASSERT_TRUE(watch);
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    // Had a step waited for the timer, it would have come after the wake's end.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"read", "due now", "due within the window", "after", "end of the wake"}));

    // Ended: the loop no longer reads it.
    watch.reset();
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    chain->drain();
    const auto events = recorded();
    EXPECT_EQ(std::count(events.begin(), events.end(), "read"), 1) << "read after its watch ended";
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST_F(ChainLoopTest, AWatchMayEndInItsOwnCallbackAndTheNodesEndEndsTheRest)
{
    int first[2], second[2];
    ASSERT_EQ(::pipe2(first, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_NONBLOCK | O_CLOEXEC), 0);
    std::unique_ptr<SinkChainLoop::Watch> selfEnding;
    std::promise<void> ended;
    selfEnding = chain->watchReadable(
        first[0], [&] { selfEnding.reset(); }, [&] { ended.set_value(); }); // a producer hung up
    std::atomic<int> reads{0};
    auto remaining = chain->watchReadable(second[0], [&] {
        char byte;
        while (::read(second[0], &byte, 1) == 1) ++reads;
    });
    ASSERT_TRUE(selfEnding && remaining);
    ASSERT_EQ(::write(first[1], "x", 1), 1);
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(selfEnding);

    node.close();
    ASSERT_EQ(::write(second[1], "x", 1), 1);
    chain->drain();
    EXPECT_EQ(reads, 0);
    remaining.reset(); // after the node's end: nothing left to take off the loop
    EXPECT_FALSE(chain->watchReadable(second[0], [] {}));
    for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

} // namespace
} // namespace velmora
