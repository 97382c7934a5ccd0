/*
 * Time is a stored value that moves only in advance(), which walks the timer map from the earliest
 * deadline to its target. Wall time is a base plus the clock time passed since that base was set,
 * so both move together. schedule() fires nothing itself: a call whose deadline has already passed
 * waits for the next advance().
 */
#include "tests/support/clock/TestClock.h"

namespace velmora {

Clock::TimePoint TestClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::WallTime TestClock::wallNow() const
{
    std::lock_guard lock(mutex_);
    return wallBase_ + std::chrono::duration_cast<WallTime::duration>(now_ - wallBaseAt_);
}

Clock::TimerId TestClock::schedule(TimePoint deadline, std::function<void()> fire)
{
    std::lock_guard lock(mutex_);
    const TimerId id = ++lastId_;
    // The id in the key keeps calls with equal deadlines apart and fires them in the order they
    // were scheduled.
    timers_.emplace(std::make_pair(deadline, id), std::move(fire));
    return id;
}

void TestClock::cancel(TimerId id)
{
    std::lock_guard lock(mutex_);
    // The map is sorted by deadline, so finding an id takes a scan. An unknown or already fired id
    // changes nothing.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
    }
}

void TestClock::advance(Duration d)
{
    std::unique_lock lock(mutex_);
    const TimePoint target = now_ + d;
    // A fired call may schedule another that also falls due before target: re-read the map each time.
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        auto first = timers_.begin();
        // An overdue call must not turn time back: at 10 with a deadline of 7, it fires at 10.
        if (first->first.first > now_) now_ = first->first.first;
        auto fire = std::move(first->second);
        timers_.erase(first);
        // Unlocked so the call can use now(), schedule() or cancel(); it has already left the map,
        // so cancelling itself does nothing.
        lock.unlock();
        fire();
        lock.lock();
    }
    now_ = target;
}

void TestClock::setWallNow(WallTime t)
{
    std::lock_guard lock(mutex_);
    wallBase_ = t;
    wallBaseAt_ = now_;
}

std::size_t TestClock::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace velmora
