// The TLS set-up's load off the GUI thread: work asked for before it has loaded waits for it
// and then runs on the main thread's event loop, in order; afterwards it runs at once.
#include "Velmora/platform/ably/TlsWarmUp.h"
#include "base/DispatchQueue.h"
#include "tests/support/ThreadStarts.h"
#include "tests/support/qt/QtTestLoop.h"

#include <QCoreApplication>
#include <QSslConfiguration>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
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
    bool finished = false; // the load has returned
    std::thread::id loadedOn;

    std::function<void()> function()
    {
        return [this] {
            std::unique_lock lock(mutex);
            ++loads;
            loadedOn = std::this_thread::get_id();
            changed.notify_all();
            changed.wait(lock, [&] { return !held; });
            finished = true;
        };
    }
    void waitUntilEntered()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return loads > 0; });
    }
    bool hasFinished()
    {
        std::lock_guard lock(mutex);
        return finished;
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

// The fault: start() made its loading thread on the calling thread, which is the GUI thread at
// the web session's first use (a clone and a stack to map: milliseconds on a busy machine). The
// load still runs off the caller, on a worker the process's queue starter starts.
TEST(TlsWarmUp, StartingStartsNoThreadOnTheCaller)
{
    { DispatchQueue first("io.velmora.test.first"); } // the process's first queue may make the starter
    auto load = std::make_shared<HeldLoad>();
    TlsWarmUp warmUp(load->function());
    const int before = test::threadsStartedHere();
    warmUp.start();
    load->waitUntilEntered();
    EXPECT_EQ(test::threadsStartedHere(), before) << "start() started a thread on its caller";
    {
        std::lock_guard lock(load->mutex);
        EXPECT_NE(load->loadedOn, std::this_thread::get_id()) << "loaded on the caller";
    }
    load->release();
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

// An application of the child process's own (a death test's child has none).
QCoreApplication* makeApplication()
{
    static int argc = 1;
    static char name[] = "velmora-test";
    static char* argv[] = {name, nullptr};
    return new QCoreApplication(argc, argv);
}

// Releases `load` from a thread of its own once told to, as a slow load ends at some point
// while its owner is going; joined on destruction.
struct ReleaseWhenTold {
    explicit ReleaseWhenTold(HeldLoad& load)
        : thread([this, &load] {
              go.wait();
              load.release();
          })
    {
    }
    ~ReleaseWhenTold()
    {
        tell();
        thread.join();
    }
    void tell()
    {
        std::call_once(told, [&] { signal.set_value(); });
    }

    std::promise<void> signal;
    std::shared_future<void> go = signal.get_future().share();
    std::once_flag told;
    std::thread thread;
};

// The fault: the loading thread was detached and could still run while the process exited.
// An owner going while its load is under way waits for the loading thread: once it is gone,
// the load has returned.
TEST(TlsWarmUp, AnOwnerGoingWaitsForALoadUnderWay)
{
    auto load = std::make_shared<HeldLoad>();
    ReleaseWhenTold releaser(*load);
    {
        TlsWarmUp warmUp(load->function());
        warmUp.start();
        load->waitUntilEntered();
        releaser.tell(); // the load ends while the owner goes
    }
    EXPECT_TRUE(load->hasFinished()) << "the owner went while its loading thread still ran";
}

// The process's warm-up is never destroyed before the TLS library's own clean-up at exit runs,
// so the application's end waits for its loading thread. Each case runs in a child process of
// its own: an application of its own, and exit (with the TLS library's clean-up) right after.
TEST(TlsWarmUpAtExit, TheApplicationsEndWaitsForTheLoadingThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto applicationEndsDuringTheLoad = [] {
        auto* application = makeApplication();
        auto load = std::make_shared<HeldLoad>();
        auto* warmUp = new TlsWarmUp(load->function()); // never destroyed, as the process's
        ReleaseWhenTold releaser(*load);
        warmUp->start();
        load->waitUntilEntered();
        releaser.tell(); // the load ends while the application goes
        delete application;
        std::_Exit(load->hasFinished() ? 0 : 1);
    };
    EXPECT_EXIT(applicationEndsDuringTheLoad(),
        ::testing::ExitedWithCode(0), "");
}

// Quitting right after start, while the first TLS load may be under way: the exit (the TLS
// library's atexit clean-up, static destructors) never crashes. Many times, to meet the load
// at every stage.
TEST(TlsWarmUpAtExit, QuittingDuringTheFirstLoadIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 12; ++round) {
        auto quitAtOnce = [round] {
            auto* application = makeApplication();
            TlsWarmUp::shared().whenReady([] {});
            if (round % 2) (void)QSslConfiguration::defaultConfiguration(); // both at once
            delete application;
            std::exit(0);
        };
        EXPECT_EXIT(quitAtOnce(),
            ::testing::ExitedWithCode(0), "")
            << "round " << round;
    }
    // Without an application, the owner's end waits instead.
    for (int round = 0; round < 12; ++round) {
        TlsWarmUp warmUp([] { (void)QSslConfiguration::defaultConfiguration(); });
        warmUp.start();
    }
}

} // namespace
} // namespace velmora::ably
