// The run number a component with a start and a stop uses to recognise late work: a start
// that was queued, a report or a give-up that was posted, before a newer stop or start.
//
// Whatever is queued takes a ticket() when it is queued; every stop and every start that
// takes effect calls advance(); the queued work, when it runs, asks isCurrent(ticket) and,
// when it is not, does nothing (a queued start) or is dropped (a report). A stop therefore
// ends the starts queued before it even when nothing runs yet, and a later start is not
// mistaken for the stopped one. One number serves the whole life cycle instead of a flag per
// race; docs/media.md ("Runs and late work") has the rules.
//
// Threads: any; the number is atomic. Callers that also look at other state under a lock
// advance and compare under that same lock, so the number and the state agree.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

class RunGeneration {
public:
    using Ticket = std::uint64_t;

    /// The ticket for work queued now: current until the next advance().
    Ticket ticket() const noexcept { return value_.load(std::memory_order_acquire); }
    /// A stop or a start that takes effect: every ticket taken before is late from now on.
    /// Returns the new run's ticket.
    Ticket advance() noexcept { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    /// Whether nothing has stopped or started since `ticket` was taken.
    bool isCurrent(Ticket ticket) const noexcept { return value_.load(std::memory_order_acquire) == ticket; }

private:
    std::atomic<Ticket> value_{0};
};

} // namespace velmora
