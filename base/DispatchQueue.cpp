#include "base/DispatchQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace velmora {

struct DispatchQueue::State {
    std::string label;
    // Guards tasks and closing.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    std::thread thread;

    // Runs queued work, in order, until none is left. Called and returns with `lock` held.
    void drainLocked(std::unique_lock<std::mutex>& lock)
    {
        while (!tasks.empty()) {
            auto work = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            work();
            work = nullptr; // release captures on the queue, not under the lock
            lock.lock();
        }
    }

    void enqueue(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(work));
        }
        wake.notify_one();
    }
};

namespace {
thread_local const DispatchQueue::State* currentQueue = nullptr;

// The thread holds the state too, so a queue destroyed by its own last task stays valid
// until the loop has returned.
void runLoop(std::shared_ptr<DispatchQueue::State> state)
{
    currentQueue = state.get();
    // Thread names are limited to 15 characters; keep the most specific end of the label.
    const std::string& label = state->label;
    const std::string shortName = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), shortName.c_str());
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&state] { return state->closing || !state->tasks.empty(); });
        state->drainLocked(lock);
        if (state->closing) return;
    }
}
} // namespace

DispatchQueue::DispatchQueue(std::string label) : state_(std::make_shared<State>())
{
    state_->label = std::move(label);
    state_->thread = std::thread(runLoop, state_);
}

DispatchQueue::~DispatchQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_one();
    if (std::this_thread::get_id() == state_->thread.get_id()) {
        // Destroyed by its own task, typically while its owner is being released. The queued
        // work may refer to that owner, so it runs now, before the owner's memory goes; then
        // the thread finds the queue closed and empty and ends by itself.
        {
            std::unique_lock lock(state_->mutex);
            state_->drainLocked(lock);
        }
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

const std::string& DispatchQueue::label() const { return state_->label; }

void DispatchQueue::async(std::function<void()> work) { state_->enqueue(std::move(work)); }

void DispatchQueue::asyncAfter(Clock::Duration delay, std::function<void()> work, Clock& clock)
{
    std::weak_ptr<State> weak = state_;
    clock.schedule(clock.now() + delay, [weak, work = std::move(work)]() mutable {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            if (state->closing) return;
            state->tasks.push_back(std::move(work));
            state->wake.notify_one();
        }
    });
}

void DispatchQueue::syncImpl(const std::function<void()>& work)
{
    if (isCurrent()) {
        std::fprintf(stderr, "DispatchQueue: sync() onto its own queue \"%s\" would deadlock\n", state_->label.c_str());
        std::abort();
    }
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    state_->enqueue([&] {
        work();
        std::lock_guard lock(doneMutex);
        done = true;
        doneWake.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

bool DispatchQueue::isCurrent() const { return currentQueue == state_.get(); }

std::string DispatchQueue::currentLabel() { return currentQueue ? currentQueue->label : std::string(); }

std::function<void(std::function<void()>)> DispatchQueue::poster()
{
    std::weak_ptr<State> weak = state_;
    return [weak](std::function<void()> work) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            if (state->closing) return;
            state->tasks.push_back(std::move(work));
            state->wake.notify_one();
        }
    };
}

} // namespace velmora
