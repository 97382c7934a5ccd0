/*
 * Counts pieces of work under a mutex and wakes waiters when the count returns to zero. begin()
 * raises the count and its ticket lowers it; both share the state, so a ticket may still end after
 * a tally whose wait ran out.
 */
#include "base/UnfinishedWork.h"

#include "base/ProcessEnd.h"

#include <condition_variable>
#include <mutex>

namespace velmora {

struct UnfinishedWork::State {
    mutable std::mutex mutex; // guards count
    std::condition_variable finished;
    std::size_t count = 0;
};

// The registered end captures the tally and the limit, not this object, so it depends only on the
// tally still existing.
UnfinishedWork::WaitAtExit::WaitAtExit(const UnfinishedWork& tally, std::chrono::milliseconds limit)
    : tally_(tally), limit_(limit)
{
    // Made at its first use, after the statics its work touches: its wait comes before their
    // ends too.
    processEnd::add("unfinished work", [&tally, limit] { tally.waitUntilFinished(limit); });
}

UnfinishedWork::Ticket& UnfinishedWork::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

void UnfinishedWork::Ticket::reset()
{
    // Emptying state_ first makes a second reset() return early. The local precedes the lock, so
    // the mutex is released before the state can go.
    const auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (--state->count == 0) state->finished.notify_all();
}

UnfinishedWork::UnfinishedWork(std::chrono::milliseconds waitAtEnd)
    : state_(std::make_shared<State>()), waitAtEnd_(waitAtEnd)
{
}

UnfinishedWork::~UnfinishedWork()
{
    if (waitAtEnd_ > std::chrono::milliseconds::zero()) waitUntilFinished(waitAtEnd_);
}

UnfinishedWork::Ticket UnfinishedWork::begin()
{
    std::lock_guard lock(state_->mutex);
    ++state_->count;
    return Ticket(state_);
}

// Work begun during the wait holds it up too, as the test reads the current count.
bool UnfinishedWork::waitUntilFinished(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(state_->mutex);
    return state_->finished.wait_for(lock, limit, [this] { return state_->count == 0; });
}

std::size_t UnfinishedWork::unfinished() const
{
    std::lock_guard lock(state_->mutex);
    return state_->count;
}

} // namespace velmora
