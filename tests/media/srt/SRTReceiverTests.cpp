// The receiver's start and stop against a scripted caller bridge whose connect can be held.
#include "Velmora/media/srt/SRTReceiver.h"
#include "base/MainQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

constexpr const char* receiverThreadName = "ora.srtreceiver";

// A media server whose streams break at once; its connect is the test's.
class BrokenStreamBridge : public SRTCallerBridge {
public:
    int send(int, const std::uint8_t*, int) override { return -1; }
    int recv(int, std::uint8_t*, int) override { return -1; }
    void close(int) override {}
    std::optional<srt_wrapper_stats> stats(int) override { return std::nullopt; }
    int lastError() override { return 0; }
    std::string lastErrorText() override { return {}; }
};

// A media server that never answers a connect while `held` (a frozen peer): the connect
// ignores its cancel question until released, then refuses.
class HeldBridge final : public BrokenStreamBridge {
public:
    int connect(const std::string&, int, int, const std::optional<std::string>&, bool, std::function<bool()>) override
    {
        std::unique_lock lock(mutex_);
        ++connects_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        return -1;
    }

    int connects()
    {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_; // guards the fields below
    std::condition_variable changed_;
    int connects_ = 0;
    bool held_ = true;
};

// start() waited on the receiver's state queue and stop() joined its thread, which sits in a
// connect for as long as the server takes to answer: a player started or stopped on the GUI
// thread held it that long. Both now return at once while the thread is stuck in its connect;
// the starts report on the main queue, where a later stop wins over an earlier start, and
// after the release exactly one thread runs for the last start.
TEST(SRTReceiver, StartAndStopReturnWhileTheThreadIsStuckInAConnect)
{
    test::LogCapture logs;
    auto bridge = std::make_shared<HeldBridge>();
    auto receiver = SRTReceiver::create("127.0.0.1", 9, {"read:held"}, 120000, bridge);
    std::vector<bool> reports;
    auto report = [&reports](bool running) { reports.push_back(running); };
    receiver->start(report);
    ASSERT_TRUE(test::waitUntil([&] { return bridge->connects() == 1; }));

    std::atomic<bool> returned{false};
    std::thread caller([&] {
        receiver->stop();
        receiver->start(report);
        receiver->stop();
        receiver->start(report);
        returned = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "start or stop waited for the connect";
    bridge->release();
    caller.join();

    ASSERT_TRUE(MainQueue::runUntil([&] { return reports.size() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(reports, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(test::waitUntil([] { return test::threadsNamed(receiverThreadName) == 1; }));
    // The stopped loops ended; the last one runs on, trying again.
    EXPECT_EQ(logs.count("[SRTReceiver] loop ended"), 1);
    EXPECT_TRUE(test::waitUntil([&] { return bridge->connects() >= 2; }));

    receiver->stop();
    receiver.reset(); // the control queue holds it until its thread is joined
    EXPECT_TRUE(test::waitUntil([&] { return logs.count("[SRTReceiver] loop ended") == 2; }));
    EXPECT_TRUE(test::waitUntil([] { return test::threadsNamed(receiverThreadName) == 0; }));
}

// A media server that takes every connect and whose stream breaks at once.
class BreakingBridge final : public BrokenStreamBridge {
public:
    int connect(const std::string&, int, int, const std::optional<std::string>&, bool, std::function<bool()>) override
    {
        return 7;
    }
};

// How many thread stacks of the receiver's size (512 KiB, its guard page apart) are mapped.
int receiverSizedStacks()
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos) continue;
        const auto begin = std::stoull(line.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        const auto size = end - begin;
        if (line.compare(space + 1, 2, "rw") == 0 && (size == 524288 || size == 524288 - 4096)) ++count;
    }
    return count;
}

// The fault: a receiver whose owner let it go from its own callback was released last by its
// own thread, which had already stopped calling itself the receiver's: the destructor then
// joined its own thread (EDEADLK) and the thread, never joined nor detached, kept its 512 KiB
// stack. Each round here makes the thread hold the last reference; the stacks of ended
// threads are reused, so the stacks mapped stay as they were, where each leak added one.
TEST(SRTReceiver, AReceiverReleasedOnItsOwnThreadLeavesNoThreadBehind)
{
    auto bridge = std::make_shared<BreakingBridge>();
    auto round = [&] {
        std::shared_ptr<SRTReceiver> owner = SRTReceiver::create("127.0.0.1", 9, {"read:own"}, 120000, bridge);
        std::atomic<bool> released{false};
        owner->onConnectedChange = [&owner, &released](bool connected) {
            if (!connected || !owner) return;
            std::shared_ptr<SRTReceiver> keep = std::move(owner);
            keep->stop();
            (void)keep->preferredIndex(); // the stop's own work on the state queue is done
            keep.reset(); // only the thread holds the receiver now
            released = true;
        };
        SRTReceiver* started = owner.get();
        started->start();
        ASSERT_TRUE(test::waitUntil([&] { return released.load(); }));
        ASSERT_TRUE(test::waitUntil([] { return test::threadsNamed(receiverThreadName) == 0; }));
    };
    round(); // the first stack is made here
    const int before = receiverSizedStacks();
    constexpr int rounds = 24;
    for (int i = 0; i < rounds; ++i) round();
    MainQueue::drain();
    EXPECT_LT(receiverSizedStacks() - before, rounds / 2) << "receiver threads' stacks were left behind";
}

// A stop() before the start has run wins: no thread starts and the start reports false.
TEST(SRTReceiver, AStopBeforeTheStartRanWins)
{
    auto bridge = std::make_shared<HeldBridge>();
    bridge->release();
    auto receiver = SRTReceiver::create("127.0.0.1", 9, {"read:none"}, 120000, bridge);
    std::vector<bool> reports;
    receiver->start([&reports](bool running) { reports.push_back(running); });
    receiver->stop();
    ASSERT_TRUE(MainQueue::runUntil([&] { return reports.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(reports, std::vector<bool>{false});
    receiver.reset();
    EXPECT_TRUE(test::waitUntil([] { return test::threadsNamed(receiverThreadName) == 0; }));
}

// A stop() that lands inside a start, after the start's first look at the wishes and before
// it marks the receiver running, still wins: the start looks again. Without that second look
// the start undid the stop and left a loop running that no one would ever stop or join.
TEST(SRTReceiver, AStopInsideTheStartsWindowStillWins)
{
    auto bridge = std::make_shared<HeldBridge>();
    bridge->release(); // connects refuse at once: a loop left running would keep trying
    auto receiver = SRTReceiver::create("127.0.0.1", 9, {"read:late"}, 120000, bridge);
    std::promise<void> entered, leave;
    receiver->setStartWindowHookForTesting([&entered, left = leave.get_future().share()] {
        entered.set_value();
        left.wait();
    });
    std::vector<bool> reports;
    receiver->start([&reports](bool running) { reports.push_back(running); });
    entered.get_future().wait(); // the start is inside its window
    receiver->stop();
    leave.set_value();

    ASSERT_TRUE(MainQueue::runUntil([&] { return reports.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_TRUE(test::waitUntil([] { return test::threadsNamed(receiverThreadName) == 0; }))
        << "the start undid the stop: its loop runs on";
    EXPECT_EQ(bridge->connects(), 0);
    receiver.reset();
}

} // namespace
} // namespace velmora
