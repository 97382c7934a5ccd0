// The real clock: steady_clock for time, one timer thread for scheduled calls. The thread is
// one of the process's workers (ProcessEnd.h): started by the first timer, ended at the
// process's end, after which timers are kept but none fires.
#include "base/Clock.h"
#include "base/ProcessEnd.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace velmora {
namespace {

class SystemClock final : public Clock {
public:
    SystemClock() = default;

    ~SystemClock() override { end(); }

    // Stops the timer thread and joins it; timers asked for later never fire.
    void end()
    {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }

    TimePoint now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    TimerId schedule(TimePoint deadline, std::function<void()> fire) override
    {
        std::lock_guard lock(mutex_);
        const TimerId id = ++lastId_;
        timers_.emplace(std::make_pair(deadline, id), std::move(fire));
        if (!stopping_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
        return id;
    }

    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline) override
    {
        // TimePoint is steady_clock's: the wait is one futex with an absolute monotonic timeout.
        wake.wait_until(lock, deadline);
    }

    void cancel(TimerId id) override
    {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first.second == id) {
                timers_.erase(it);
                return;
            }
        }
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "velmora.clock");
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto first = timers_.begin();
            // A copy: cancel() may erase the entry (and its key) while this thread waits.
            const TimePoint deadline = first->first.first;
            if (deadline > now()) {
                wake_.wait_until(lock, deadline);
                continue;
            }
            auto fire = std::move(first->second);
            timers_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    // Guards timers_, lastId_, stopping_ and thread_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
    TimerId lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

Clock& Clock::system()
{
    // Never destroyed: timers may still be cancelled from static destructors. Its end is
    // registered at the clock's first use, not its thread's start, so that it comes after the
    // ends of the workers made since, which may pace themselves by it until they end.
    static auto* clock = [] {
        auto* made = new SystemClock();
        processEnd::add("velmora.clock", [made] { made->end(); });
        return made;
    }();
    return *clock;
}

} // namespace velmora
