/*
 * Turns clock deadlines into handler runs on an executor. Clock call-backs and posted work reach
 * the shared state only through weak pointers, so either may outlive the timer and then does
 * nothing. A deadline goes from arm() to the clock, to fired(), to the executor; a repeating timer
 * arms its next deadline before it posts the handler.
 */
#include "base/Timer.h"

#include "base/DispatchQueue.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <mutex>

namespace velmora {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    Clock& clock;
    Executor executor;
    Clock::Duration interval;
    bool repeats;
    std::function<void()> handler;
    // Guards active, timerId and handlerPending.
    mutable std::mutex mutex;
    bool active = true;
    Clock::TimerId timerId = 0;
    bool handlerPending = false; // a handler is posted and has not started yet

    // A repeating interval is raised to at least one tick, because nextDeadline() divides by it.
    State(Clock& c, Executor e, Clock::Duration i, bool r, std::function<void()> h)
        : clock(c), executor(std::move(e)), interval(r ? std::max(i, Clock::Duration(1)) : i), repeats(r),
          handler(std::move(h))
    {
    }

    void arm(Clock::TimePoint deadline)
    {
        std::weak_ptr<State> weak = shared_from_this();
        // Scheduling under the lock means a concurrent cancel() either finds the new id or has
        // already cleared active, so no deadline stays armed behind it.
        std::lock_guard lock(mutex);
        if (!active) return;
        timerId = clock.schedule(deadline, [weak, deadline] {
            if (auto self = weak.lock()) self->fired(deadline);
        });
    }

    // The next deadline on the timer's phase that lies after now: a late call-back skips the
    // deadlines it missed instead of firing once for each.
    Clock::TimePoint nextDeadline(Clock::TimePoint deadline) const
    {
        Clock::TimePoint next = deadline + interval;
        const Clock::TimePoint now = clock.now();
        // With interval 10, deadline 100 and now 130, next moves from 110 to 140: 20 / 10 + 1
        // gives three steps, strictly past now.
        if (next <= now) next += interval * ((now - next) / interval + 1);
        return next;
    }

    void fired(Clock::TimePoint deadline)
    {
        if (repeats) arm(nextDeadline(deadline));
        {
            // While a handler waits on a busy queue, further fires fold into it.
            std::lock_guard lock(mutex);
            if (!active || handlerPending) return;
            handlerPending = true;
        }
        std::weak_ptr<State> weak = shared_from_this();
        executor([weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex);
                // Cleared before the handler runs, so a deadline that passes during a long handler
                // posts one more run.
                self->handlerPending = false;
                if (!self->active) return;
                // A one-shot stays active until here, so cancel() can still stop a handler already
                // posted.
                if (!self->repeats) self->active = false;
            }
            // Runs unlocked, so the handler may call cancel() or isActive(); self keeps the state
            // alive if the handler destroys the timer.
            self->handler();
        });
    }
};

Timer::Timer(Clock& clock, Executor executor, Clock::Duration interval, bool repeats, std::function<void()> handler)
    : state_(std::make_shared<State>(clock, std::move(executor), interval, repeats, std::move(handler)))
{
    // Armed only once make_shared has returned, since shared_from_this() needs an owner.
    state_->arm(clock.now() + interval);
}

Timer::~Timer() { cancel(); }

std::unique_ptr<Timer> Timer::onQueue(DispatchQueue& queue, Clock::Duration interval, bool repeats,
                                      std::function<void()> handler, Clock& clock)
{
    return std::make_unique<Timer>(clock, queue.poster(), interval, repeats, std::move(handler));
}

std::unique_ptr<Timer> Timer::onMain(Clock::Duration interval, bool repeats, std::function<void()> handler,
                                     Clock& clock)
{
    return std::make_unique<Timer>(
        clock, [](std::function<void()> work) { MainQueue::post(std::move(work)); }, interval, repeats,
        std::move(handler));
}

void Timer::cancel()
{
    Clock::TimerId id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->active) return;
        state_->active = false;
        id = state_->timerId;
    }
    state_->clock.cancel(id);
}

bool Timer::isActive() const
{
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

} // namespace velmora
