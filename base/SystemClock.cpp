// The real clock: steady_clock for time, one timer thread for scheduled calls.
#include "base/Clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

class SystemClock final : public Clock {
public:
    SystemClock() : thread_([this] { run(); }) {}

    ~SystemClock() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    TimePoint now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    TimerId schedule(TimePoint deadline, std::function<void()> fire) override
    {
        std::lock_guard lock(mutex_);
        const TimerId id = ++lastId_;
        timers_.emplace(std::make_pair(deadline, id), std::move(fire));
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

    // Guards timers_, lastId_ and stopping_.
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
    // Never destroyed: timers may still be cancelled from static destructors.
    static auto* clock = new SystemClock();
    return *clock;
}

} // namespace velmora
