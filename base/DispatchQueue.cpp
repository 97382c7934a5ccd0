#include "base/DispatchQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace velmora {

struct DispatchQueue::State {
    std::string label;
    // Guards pending, closing and idle.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<UniqueTask> pending; // posted, not yet taken by the thread running the queue
    bool closing = false;
    bool finished = false; // the worker has been joined: posts run on the posting thread
    bool idle = false; // the worker waits on `wake`: the next post must wake it
    // Mirrors !pending.empty() for a lingering worker, which watches it without the lock.
    std::atomic<bool> hasPending{false};
    Clock::Duration linger{};
    ThreadPriority priority = ThreadPriority::normal;
    // The worker, stored by the thread starter; `started` (guarded by mutex) says it is there.
    std::thread thread;
    bool started = false;
    std::condition_variable startedWake;
    // Serialises the work run on posting threads once the queue has finished; recursive, as
    // such work may post to its own queue.
    std::recursive_mutex finishedRun;

    // The work taken from `pending`, run in order from `next`. Only touched by the thread running
    // the queue: the worker, or a task of the queue destroying it (see drain()).
    std::vector<UniqueTask> batch;
    std::size_t next = 0;

    // Runs queued work, in order, until none is left. Called without the lock. A task that
    // destroys the queue calls it again from inside the running task; the inner call carries on
    // from the same position, so nothing runs twice or out of order.
    void drain()
    {
        for (;;) {
            while (next < batch.size()) {
                UniqueTask work = std::move(batch[next++]);
                work();
                // `work` goes here: captures are released on the queue, not under the lock.
            }
            batch.clear(); // keeps its capacity for the swap below: no allocation per batch
            next = 0;
            std::lock_guard lock(mutex);
            if (pending.empty()) return;
            batch.swap(pending);
            hasPending.store(false, std::memory_order_relaxed);
        }
    }

    // Runs `work` on the calling thread as the queue's own (a finished queue).
    void runHere(UniqueTask&& work);

    // Queues `work` unless `dropWhenClosing` and the queue is closing; wakes the worker if it
    // waits. On a finished queue, runs `work` on the calling thread instead.
    void post(UniqueTask&& work, bool dropWhenClosing)
    {
        bool wakeWorker = false;
        {
            std::unique_lock lock(mutex);
            if (dropWhenClosing && closing) return;
            if (finished) {
                lock.unlock();
                runHere(std::move(work));
                return;
            }
            pending.push_back(std::move(work));
            hasPending.store(true, std::memory_order_relaxed);
            // One wake is enough: the worker takes everything pending when it runs.
            std::swap(wakeWorker, idle);
        }
        if (wakeWorker) wake.notify_one();
    }
};

namespace {
thread_local const DispatchQueue::State* currentQueue = nullptr;
} // namespace

void DispatchQueue::State::runHere(UniqueTask&& work)
{
    std::lock_guard serial(finishedRun);
    const State* const previous = currentQueue;
    currentQueue = this;
    work();
    currentQueue = previous;
}

namespace {

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches for work for up to `linger`, without the lock; true when some was posted.
bool lingerForWork(const DispatchQueue::State& state)
{
    const auto until = std::chrono::steady_clock::now() + state.linger;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (state.hasPending.load(std::memory_order_relaxed)) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// The thread holds the state too, so a queue destroyed by its own last task stays valid
// until the loop has returned.
void runLoop(std::shared_ptr<DispatchQueue::State> state)
{
    currentQueue = state.get();
    // Thread names are limited to 15 characters; keep the most specific end of the label.
    const std::string& label = state->label;
    const std::string shortName = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), shortName.c_str());
    setCurrentThreadPriority(state->priority);
    std::unique_lock lock(state->mutex);
    for (;;) {
        // `idle` is set again after every wake-up, spurious or not, so no post goes unnoticed.
        // A post while the worker lingers finds `idle` false and wakes nobody; one after the
        // linger, once the lock is taken again, is seen by the loop's test or wakes the worker.
        if (state->linger > Clock::Duration::zero() && !state->closing && state->pending.empty()) {
            lock.unlock();
            lingerForWork(*state);
            lock.lock();
        }
        while (!state->closing && state->pending.empty()) {
            state->idle = true;
            state->wake.wait(lock);
        }
        state->idle = false;
        if (state->pending.empty()) return; // closing, nothing left
        lock.unlock();
        state->drain();
        lock.lock();
    }
}

// Starts the workers of new queues on a thread of its own, so that making a queue costs its
// maker a post, not a thread's creation (a stack to map, a clone: milliseconds on a busy
// machine, and the maker is often the GUI thread). Made by the first queue of the process
// and never destroyed; a forked child, which has none of its parent's threads, makes its own.
class ThreadStarter {
public:
    static ThreadStarter& shared()
    {
        static const bool forkHandled = [] {
            pthread_atfork(nullptr, nullptr, [] {
                // The parent's starter (its lock possibly held at the fork) stays reachable.
                retired() = slot().exchange(nullptr);
            });
            return true;
        }();
        (void)forkHandled;
        ThreadStarter* current = slot().load(std::memory_order_acquire);
        if (current) return *current;
        auto* fresh = new ThreadStarter;
        if (!slot().compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
            delete fresh; // another thread's starter won
            return *current;
        }
        std::thread([fresh] { fresh->run(); }).detach();
        return *fresh;
    }

    void start(std::shared_ptr<DispatchQueue::State> state)
    {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(state));
        }
        wake_.notify_one();
    }

private:
    static std::atomic<ThreadStarter*>& slot()
    {
        static std::atomic<ThreadStarter*> starter{nullptr};
        return starter;
    }
    static ThreadStarter*& retired()
    {
        static ThreadStarter* previous = nullptr;
        return previous;
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "queue.starter");
        std::vector<std::shared_ptr<DispatchQueue::State>> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !waiting_.empty(); });
            batch.swap(waiting_);
            lock.unlock();
            for (auto& state : batch) {
                std::thread worker;
                try {
                    worker = std::thread(runLoop, state);
                } catch (const std::system_error& error) {
                    // What the queue's constructor threw before: no queue can run without it.
                    std::fprintf(stderr, "DispatchQueue: cannot start the thread of \"%s\": %s\n", state->label.c_str(),
                                 error.what());
                    std::abort();
                }
                {
                    std::lock_guard stateLock(state->mutex);
                    state->thread = std::move(worker);
                    state->started = true;
                }
                state->startedWake.notify_all();
            }
            batch.clear();
            lock.lock();
        }
    }

    std::mutex mutex_; // guards waiting_
    std::condition_variable wake_;
    std::vector<std::shared_ptr<DispatchQueue::State>> waiting_;
};
} // namespace

DispatchQueue::DispatchQueue(std::string label, Clock::Duration linger)
    : DispatchQueue(std::move(label), ThreadPriority::normal, linger)
{
}

DispatchQueue::DispatchQueue(std::string label, ThreadPriority priority, Clock::Duration linger)
    : state_(std::make_shared<State>())
{
    state_->label = std::move(label);
    state_->linger = linger;
    state_->priority = priority;
    // Work posted before the worker runs waits in `pending` for it.
    ThreadStarter::shared().start(state_);
}

DispatchQueue::~DispatchQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_one();
    const bool own = isCurrent();
    if (own) {
        // Destroyed by its own task, typically while its owner is being released. The queued
        // work may refer to that owner, so it runs now, before the owner's memory goes; then
        // the thread finds the queue closed and empty and ends by itself.
        state_->drain();
    }
    {
        // The starter may not have handed the worker over yet (a queue made and let go at once).
        std::unique_lock lock(state_->mutex);
        state_->startedWake.wait(lock, [this] { return state_->started; });
    }
    if (!state_->thread.joinable()) return; // finished: joined already
    if (own) state_->thread.detach();
    else state_->thread.join();
}

void DispatchQueue::finish()
{
    if (isCurrent()) {
        std::fprintf(stderr, "DispatchQueue: finish() on its own queue \"%s\" would deadlock\n", state_->label.c_str());
        std::abort();
    }
    {
        std::unique_lock lock(state_->mutex);
        if (state_->finished) return;
        state_->closing = true;
        state_->startedWake.wait(lock, [this] { return state_->started; });
    }
    state_->wake.notify_one();
    if (state_->thread.joinable()) state_->thread.join();
    // Held until the late work below has run, so that work posted meanwhile runs after it.
    std::lock_guard serial(state_->finishedRun);
    std::vector<UniqueTask> late;
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
        // What was posted after the worker took its last batch and before `finished` was set.
        late.swap(state_->pending);
        state_->hasPending.store(false, std::memory_order_relaxed);
    }
    for (auto& work : late) state_->runHere(std::move(work));
}

const std::string& DispatchQueue::label() const { return state_->label; }

void DispatchQueue::async(UniqueTask work) { state_->post(std::move(work), false); }

void DispatchQueue::asyncAfter(Clock::Duration delay, std::function<void()> work, Clock& clock)
{
    std::weak_ptr<State> weak = state_;
    clock.schedule(clock.now() + delay, [weak, work = std::move(work)]() mutable {
        if (auto state = weak.lock()) state->post(std::move(work), true);
    });
}

void DispatchQueue::syncImpl(const std::function<void()>& work)
{
    if (isCurrent()) {
        std::fprintf(stderr, "DispatchQueue: sync() onto its own queue \"%s\" would deadlock\n", state_->label.c_str());
        std::abort();
    }
    // The task holds the completion state too, so it can signal after unlocking: the waiter then
    // never wakes into a mutex the queue still holds, which would cost a second wake-up.
    struct Completion {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false; // guarded by mutex
    };
    auto completion = std::make_shared<Completion>();
    state_->post([&work, completion] {
        work();
        {
            std::lock_guard lock(completion->mutex);
            completion->done = true;
        }
        completion->wake.notify_one();
    }, false);
    std::unique_lock lock(completion->mutex);
    completion->wake.wait(lock, [&] { return completion->done; });
}

bool DispatchQueue::isCurrent() const { return currentQueue == state_.get(); }

std::string DispatchQueue::currentLabel() { return currentQueue ? currentQueue->label : std::string(); }

std::function<void(std::function<void()>)> DispatchQueue::poster()
{
    std::weak_ptr<State> weak = state_;
    return [weak](std::function<void()> work) {
        if (auto state = weak.lock()) state->post(std::move(work), true);
    };
}

} // namespace velmora
