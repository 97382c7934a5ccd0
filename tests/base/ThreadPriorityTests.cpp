#include "base/DispatchQueue.h"
#include "base/ThreadPriority.h"

#include <gtest/gtest.h>

#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {
namespace {

struct Seen {
    ThreadPriority priority = ThreadPriority::normal;
    int nice = 0;
    int policy = -1;
};

// The calling thread's class as its owner sees it and as the kernel has it.
Seen look()
{
    const auto thread = id_t(::syscall(SYS_gettid));
    return {currentThreadPriority(), ::getpriority(PRIO_PROCESS, thread), ::sched_getscheduler(0)};
}

// A media queue's worker runs in the background class (a lower nice value, SCHED_BATCH), and so
// does every thread it starts (a codec's own workers); a queue made without a class, and the
// thread that made the queues, keep the process's priority.
TEST(ThreadPriority, ABackgroundQueueAndTheThreadsItStartsYield)
{
    const int processNice = ::getpriority(PRIO_PROCESS, ::getpid());
    struct Case {
        const char* name;
        ThreadPriority priority;
        int nice;
        int policy;
    };
    for (const Case& c : {Case{"background", ThreadPriority::background, std::min(19, processNice + 5), SCHED_BATCH},
                          Case{"normal", ThreadPriority::normal, processNice, SCHED_OTHER}}) {
        SCOPED_TRACE(c.name);
        DispatchQueue queue(std::string("io.velmora.test.priority.") + c.name, c.priority);
        const Seen worker = queue.sync([] { return look(); });
        const Seen started = queue.sync([] {
            Seen seen;
            std::thread([&] { seen = look(); }).join();
            return seen;
        });
        for (const Seen& seen : {worker, started}) {
            EXPECT_EQ(seen.priority, c.priority);
            EXPECT_EQ(seen.nice, c.nice);
            EXPECT_EQ(seen.policy, c.policy);
        }
    }
    const Seen own = look();
    EXPECT_EQ(own.priority, ThreadPriority::normal);
    EXPECT_EQ(own.nice, processNice);
    EXPECT_EQ(own.policy, SCHED_OTHER);
}

// Asked twice, a thread stays one step below the process, not two.
TEST(ThreadPriority, TheBackgroundClassIsOneStep)
{
    const int processNice = ::getpriority(PRIO_PROCESS, ::getpid());
    Seen seen;
    std::thread([&] {
        setCurrentThreadPriority(ThreadPriority::background);
        setCurrentThreadPriority(ThreadPriority::background);
        setCurrentThreadPriority(ThreadPriority::normal); // leaves it as it is
        seen = look();
    }).join();
    EXPECT_EQ(seen.priority, ThreadPriority::background);
    EXPECT_EQ(seen.nice, std::min(19, processNice + 5));
}

} // namespace
} // namespace velmora
