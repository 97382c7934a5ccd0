// The TLS set-up's load off the GUI thread: work asked for before it has loaded waits for it
// and then runs on the main thread's event loop, in order; afterwards it runs at once.
#include "Velmora/platform/ably/TlsWarmUp.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::ably {
namespace {

using testing::QtTestLoop;

// A load the test holds, as a slow CA store would be.
struct HeldLoad {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int loads = 0;
    std::thread::id loadedOn;

    std::function<void()> function()
    {
        return [this] {
            std::unique_lock lock(mutex);
            ++loads;
            loadedOn = std::this_thread::get_id();
            changed.wait(lock, [&] { return !held; });
        };
    }
    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

// The fault: the first use of Qt's default TLS configuration (a socket's or a web session's
// constructor) loaded the CA store on the GUI thread. The load runs once, on a thread of its
// own; what waits for it runs on the main thread afterwards, in the order asked, and runs at
// once once the load is done.
TEST(TlsWarmUp, WorkWaitsForTheLoadOffThisThreadThenRunsOnTheMainThread)
{
    QtTestLoop::install();
    auto load = std::make_shared<HeldLoad>();
    TlsWarmUp warmUp(load->function());
    std::vector<int> ran;
    std::vector<std::thread::id> ranOn;
    auto note = [&](int n) {
        return [&, n] {
            ran.push_back(n);
            ranOn.push_back(std::this_thread::get_id());
        };
    };
    warmUp.start();
    warmUp.whenReady(note(1)); // would wait here for the load if it ran on this thread
    warmUp.start();            // once only
    warmUp.whenReady(note(2));
    EXPECT_FALSE(warmUp.isReady());
    EXPECT_TRUE(ran.empty()) << "ran before the load";

    load->release();
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    for (const auto& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id()) << "not on the main thread";
    EXPECT_TRUE(warmUp.isReady());
    {
        std::lock_guard lock(load->mutex);
        EXPECT_EQ(load->loads, 1);
        EXPECT_NE(load->loadedOn, std::this_thread::get_id()) << "loaded on the main thread";
    }
    warmUp.whenReady(note(3));
    EXPECT_EQ(ran.back(), 3) << "after the load, work runs at once";
}

// Work asked for with nobody having started the load starts it.
TEST(TlsWarmUp, AskingStartsTheLoad)
{
    QtTestLoop::install();
    auto load = std::make_shared<HeldLoad>();
    load->release();
    TlsWarmUp warmUp(load->function());
    bool ran = false;
    warmUp.whenReady([&] { ran = true; });
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return ran; }));
    std::lock_guard lock(load->mutex);
    EXPECT_EQ(load->loads, 1);
}

} // namespace
} // namespace velmora::ably
