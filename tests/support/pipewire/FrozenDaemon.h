// A daemon frozen for a test (SIGSTOP) and thawed however the test ends. Should a call under
// test wait for the frozen daemon, a deadline thaws it and says so (thawedByDeadline()), so
// the test fails instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::test {

class FrozenDaemon {
public:
    explicit FrozenDaemon(int pid, std::chrono::seconds deadline = std::chrono::seconds(60));
    ~FrozenDaemon();
    FrozenDaemon(const FrozenDaemon&) = delete;
    FrozenDaemon& operator=(const FrozenDaemon&) = delete;

    /// Lets the daemon run again (once; the destructor does it too).
    void thaw();
    /// Whether the deadline thawed it: something waited for the daemon all that time.
    bool thawedByDeadline() const { return thawedByDeadline_; }

private:
    int pid_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool thawed_ = false; // guarded by mutex_
    std::atomic<bool> thawedByDeadline_{false};
    std::thread watchdog_;
};

} // namespace velmora::test
