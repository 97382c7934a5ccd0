// A tally of work that must finish before the process ends, though no caller waits for it as
// it runs: a thread join or a queue's drain handed off the GUI thread, a take's end still
// being written. Each piece holds a Ticket while it runs; the process's end waits for the
// tally to empty (waitUntilFinished(), or at the tally's destruction when it is made with a
// wait), so nothing handed over still runs while the process's statics go.
//
// A user that is itself used from static objects keeps its tally for the whole process (made
// once, never destroyed: work may still begin while the statics go, from a queue the exit is
// waiting for) and a function-local static WaitAtExit beside it, made at its first use after the
// statics its work touches, so that the wait comes before their destruction.
//
// Threads: everything from any thread; a Ticket may end on another thread than its begin().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace velmora {

class UnfinishedWork {
    struct State;

public:
    /// One piece of work under way; ends (and counts as finished) when destroyed or reset().
    class Ticket {
    public:
        Ticket() = default;
        ~Ticket() { reset(); }
        Ticket(Ticket&& other) noexcept : state_(std::move(other.state_)) {}
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        /// Finishes the piece now (once; later calls do nothing).
        void reset();

    private:
        friend class UnfinishedWork;
        explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_; // outlives the tally when the tally goes first
    };

    /// A tally; its destruction waits up to `waitAtEnd` for the work still under way (zero:
    /// no wait, for a tally the process waits for explicitly).
    explicit UnfinishedWork(std::chrono::milliseconds waitAtEnd = std::chrono::milliseconds::zero());
    ~UnfinishedWork();
    UnfinishedWork(const UnfinishedWork&) = delete;
    UnfinishedWork& operator=(const UnfinishedWork&) = delete;

    /// Counts one more piece under way until the returned ticket ends.
    [[nodiscard]] Ticket begin();
    /// Waits until every piece begun so far has ended, at most `limit`; true when they have.
    bool waitUntilFinished(std::chrono::milliseconds limit) const;
    /// Pieces under way.
    std::size_t unfinished() const;

    /// Waits, up to `limit`, for the work of a tally it does not own (never destroyed): at the
    /// process's end (ProcessEnd.h) in a program that ends its workers, and at its destruction.
    class WaitAtExit {
    public:
        WaitAtExit(const UnfinishedWork& tally, std::chrono::milliseconds limit);
        ~WaitAtExit() { tally_.waitUntilFinished(limit_); }
        WaitAtExit(const WaitAtExit&) = delete;
        WaitAtExit& operator=(const WaitAtExit&) = delete;

    private:
        const UnfinishedWork& tally_;
        std::chrono::milliseconds limit_;
    };

private:
    std::shared_ptr<State> state_;
    std::chrono::milliseconds waitAtEnd_;
};

} // namespace velmora
