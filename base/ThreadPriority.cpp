#include "base/ThreadPriority.h"

#include <algorithm>
#include <cerrno>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

namespace {

// How much higher a background thread's nice value is than the process's: at 5 a background
// thread weighs about a third of a normal one when both want the same CPU (at 10, a tenth,
// the GUI thread waited no less, and a media thread would lose more to a busy desktop's other
// programs where they share its weight).
constexpr int backgroundNiceStep = 5;

pid_t currentThreadID() { return pid_t(::syscall(SYS_gettid)); }

// The nice value the process was started with: the one of its first thread.
int processNice()
{
    static const int nice = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, ::getpid());
        return errno == 0 ? value : 0;
    }();
    return nice;
}

} // namespace

void setCurrentThreadPriority(ThreadPriority priority)
{
    if (priority != ThreadPriority::background || currentThreadPriority() == ThreadPriority::background) return;
    const pid_t thread = currentThreadID();
    sched_param parameters{};
    parameters.sched_priority = 0;
    // SCHED_BATCH keeps the nice value; on Linux both are the thread's own, not the process's.
    (void)::sched_setscheduler(thread, SCHED_BATCH, &parameters);
    (void)::setpriority(PRIO_PROCESS, id_t(thread), std::min(19, processNice() + backgroundNiceStep));
}

ThreadPriority currentThreadPriority()
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(currentThreadID()));
    if (errno == 0 && nice > processNice()) return ThreadPriority::background;
    return ::sched_getscheduler(0) == SCHED_BATCH ? ThreadPriority::background : ThreadPriority::normal;
}

} // namespace velmora
