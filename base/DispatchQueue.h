// A serial queue with a reverse-DNS label, one worker thread per queue.
//
// async() posts work; sync() runs work on the queue and waits for it. A sync() onto the
// queue one is already running on would deadlock: it is a programming error and aborts
// with a message naming the queue. Work still queued when the queue is destroyed runs
// before the destructor returns, also when a task of the queue destroys it (then on the
// queue's own thread, inside the destructor). While the queue closes, async() still queues
// (the closing work may post its follow-ups); poster() and asyncAfter() drop.
//
// A queue kept for the whole process is not destroyed (its users may post until the statics
// go) but finished at the process's end (ProcessEnd.h): finish() runs what is queued and joins
// the worker; from then on async() and sync() run their work at once on the calling thread,
// one piece at a time, and poster() and asyncAfter() drop.
//
// Posting costs one short lock and no allocation for work whose captures fit a UniqueTask; the
// worker is woken only when it waits, and takes everything posted so far in one go. A queue
// made with a `linger` keeps its worker awake that long after its work runs out, watching for
// more, before it sleeps: work posted meanwhile costs its poster no wake-up call, which pays
// for a queue fed in bursts of small pieces (a muxer's units) and costs at most the linger of
// CPU time per burst. A queue of media work is made in the background class (ThreadPriority.h):
// its worker, and the threads that worker starts, give way to the GUI thread on a busy machine.
#pragma once

#include "base/Clock.h"
#include "base/ThreadPriority.h"
#include "base/UniqueTask.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace velmora {

class DispatchQueue {
public:
    explicit DispatchQueue(std::string label, Clock::Duration linger = Clock::Duration::zero());
    /// A queue whose worker runs in `priority`'s class from its first task on.
    DispatchQueue(std::string label, ThreadPriority priority, Clock::Duration linger = Clock::Duration::zero());
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;

    /// Runs `work` on the queue after everything posted before it. Thread-safe.
    void async(UniqueTask work);

    /// Runs `work` on the queue after `delay` on `clock`. Dropped if the queue is gone by then.
    void asyncAfter(Clock::Duration delay, std::function<void()> work, Clock& clock = Clock::system());

    /// Runs `work` on the queue and waits for it; returns its result. Never call it from
    /// this queue's own thread.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F&>
    {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncImpl([&] { work(); });
        } else {
            std::optional<R> result;
            syncImpl([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    /// Runs what is queued, then ends the worker and joins it; work posted afterwards runs on
    /// the posting thread (see above). Never from the queue's own thread. Idempotent.
    void finish();

    /// True on this queue's own thread (or while work runs on a finished queue).
    bool isCurrent() const;

    /// The label of the queue running the calling thread, or empty.
    static std::string currentLabel();

    /// A function that posts onto this queue and does nothing once the queue is gone.
    std::function<void(std::function<void()>)> poster();

    struct State;

private:
    void syncImpl(const std::function<void()>& work);

    std::shared_ptr<State> state_;
};

} // namespace velmora
