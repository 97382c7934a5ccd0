// The injectable clock behind every timer and deadline.
//
// Production code takes a Clock& (default Clock::system()); tests pass a TestClock and
// advance it, so no test sleeps. Callbacks scheduled on a clock run on the clock's own
// thread (SystemClock) or on the thread that advances it (TestClock): they must be short
// and hand real work to a queue, which is what DispatchQueue::asyncAfter and Timer do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velmora {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    /// Monotonic time: for scheduling, deadlines and intervals. Never steps.
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
    /// Wall time: only for values that are shown to a person or sent to a peer.
    using WallTime = std::chrono::system_clock::time_point;
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;

    /// Calls `fire` once at or after `deadline`. Thread-safe.
    virtual TimerId schedule(TimePoint deadline, std::function<void()> fire) = 0;
    /// Cancels a scheduled call. After cancel() returns the call will not start; a call
    /// already running on another thread may still finish. Unknown ids are ignored.
    virtual void cancel(TimerId id) = 0;

    /// Waits on `wake`, with `lock` held as for condition_variable::wait_until, until it is
    /// notified or `deadline` has passed on this clock; may also return sooner, so callers check
    /// their condition and the time again. For a thread that times its own work: the system
    /// clock waits in the kernel, one wake-up at the deadline with no timer thread in between.
    /// A clock that only a test moves is looked at every millisecond meanwhile.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline);

    /// The process-wide real clock.
    static Clock& system();
};

/// Seconds as a Clock::Duration, for readable call sites (`seconds(0.25)`).
constexpr Clock::Duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

} // namespace velmora
