// A clock that only moves when a test advances it.
#pragma once

#include "base/Clock.h"

#include <map>
#include <mutex>

namespace velmora {

class TestClock final : public Clock {
public:
    TimePoint now() const override;
    WallTime wallNow() const override;
    TimerId schedule(TimePoint deadline, std::function<void()> fire) override;
    void cancel(TimerId id) override;

    /// Moves time forward by `d`, firing every call that falls due, in deadline order,
    /// on the calling thread, each with now() set to its own deadline.
    void advance(Duration d);
    /// Sets the wall time reported from now on (it then moves with advance()).
    void setWallNow(WallTime t);
    /// Number of calls still scheduled.
    std::size_t pendingCount() const;

private:
    // Guards every member below.
    mutable std::mutex mutex_;
    TimePoint now_{Duration(1'000'000'000)};
    WallTime wallBase_{};
    TimePoint wallBaseAt_{Duration(1'000'000'000)};
    std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
    TimerId lastId_ = 0;
};

} // namespace velmora
