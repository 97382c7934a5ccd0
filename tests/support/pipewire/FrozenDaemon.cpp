/*
 * Stops a process with SIGSTOP and starts a watchdog thread that waits on a condition variable
 * until thaw() wakes it or the deadline passes.
 */
#include "tests/support/pipewire/FrozenDaemon.h"

#include <csignal>

namespace velmora::test {

FrozenDaemon::FrozenDaemon(int pid, std::chrono::seconds deadline) : pid_(pid)
{
    ::kill(pid_, SIGSTOP);
    watchdog_ = std::thread([this, deadline] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, deadline, [this] { return thawed_; })) {
            thawedByDeadline_ = true;
            ::kill(pid_, SIGCONT);
        }
    });
}

FrozenDaemon::~FrozenDaemon() { thaw(); }

void FrozenDaemon::thaw()
{
    {
        std::lock_guard lock(mutex_);
        if (thawed_) return;
        thawed_ = true;
    }
    done_.notify_all();
    // Joined without mutex_ held, since the watchdog must retake it to leave wait_for.
    watchdog_.join();
    ::kill(pid_, SIGCONT);
}

} // namespace velmora::test
