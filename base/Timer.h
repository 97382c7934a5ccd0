// A one-shot or repeating timer whose handler runs on a queue.
//
// Deadlines come from an injectable Clock; a repeating timer keeps its phase (the next
// deadline is the previous one plus the interval, not "now" plus the interval). Deadlines
// that pass while a handler is still waiting to run fold into that handler, and a clock that
// calls back late skips the deadlines it missed: a slow queue never piles up timer work.
// Destroying or cancelling the timer stops it: once cancel() has returned on the target
// queue, the handler does not run again.
#pragma once

#include "base/Clock.h"

#include <functional>
#include <memory>

namespace velmora {

class DispatchQueue;

class Timer {
public:
    using Executor = std::function<void(std::function<void()>)>;

    /// Starts a timer whose handler is posted through `executor` (a queue's poster()).
    Timer(Clock& clock, Executor executor, Clock::Duration interval, bool repeats, std::function<void()> handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// A timer whose handler runs on `queue`.
    static std::unique_ptr<Timer> onQueue(DispatchQueue& queue, Clock::Duration interval, bool repeats,
                                          std::function<void()> handler, Clock& clock = Clock::system());
    /// A timer whose handler runs on the main queue.
    static std::unique_ptr<Timer> onMain(Clock::Duration interval, bool repeats, std::function<void()> handler,
                                         Clock& clock = Clock::system());

    void cancel();
    bool isActive() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velmora
