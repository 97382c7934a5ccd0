// Keeps another thread busy for a test, as slow work there would: post task() onto a queue or
// a connection's thread, and that thread waits until release() (or, as a safety for a call
// that wrongly waits on it, a minute). A test checks held() right after the call it expects
// not to wait: a call that waited returns only once the gate has let go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::test {

class HeldGate {
public:
    HeldGate() = default;
    ~HeldGate() { release(); }
    HeldGate(const HeldGate&) = delete;
    HeldGate& operator=(const HeldGate&) = delete;

    /// The work to post (once); it holds its thread until release().
    std::function<void()> task()
    {
        return [state = state_] {
            std::unique_lock lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::minutes(1), [&] { return state->released; });
            state->held = false;
        };
    }
    /// Waits until the posted task holds its thread.
    void waitUntilHeld()
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->held; });
    }
    bool held()
    {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    void release()
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex; // guards the two flags
        std::condition_variable changed;
        bool held = false, released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>(); // the task may outlive the gate
};

} // namespace velmora::test
