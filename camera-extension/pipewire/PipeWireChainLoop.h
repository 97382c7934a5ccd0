// The sink's consume chain on the camera node's PipeWire loop: a timerfd of its own on that
// loop, armed for the earliest step. Arming is a timerfd_settime from whichever thread posts
// (the sink socket's, for a frame that just arrived), so a frame costs the loop one wake, at
// its delivery time, and the delivery hands the frame to the node on the thread that queues it.
//
// Threads: runAt() from any thread; the steps run on the loop's thread, then `afterSteps`
// (the node picks up what the steps handed it). make() and close() run with the thread loop
// locked; after close() no step runs and later ones are dropped.
#pragma once

#include "camera-extension/service/SinkChainLoop.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

struct pw_thread_loop;
struct spa_source;

namespace velmora {

class PipeWireChainLoop final : public SinkChainLoop {
public:
    /// Null when the timer cannot be made.
    static std::shared_ptr<PipeWireChainLoop> make(pw_thread_loop* loop, std::function<void()> afterSteps);
    ~PipeWireChainLoop() override;

    void runAt(Clock::TimePoint when, std::function<void()> step) override;
    void drain() override;
    void close();
    /// On the loop's thread: whether a step is running now.
    bool inStep() const;

private:
    PipeWireChainLoop(pw_thread_loop* loop, int timer, std::function<void()> afterSteps);
    void onTimer();
    void armLocked(Clock::TimePoint when);

    pw_thread_loop* const loop_;
    const int timer_;
    const std::function<void()> afterSteps_;
    spa_source* source_ = nullptr; // with the thread loop locked
    bool stepRunning_ = false;     // on the loop's thread

    // Guards the steps not yet run and the time the timer is armed for.
    std::mutex mutex_;
    std::multimap<Clock::TimePoint, std::function<void()>> steps_;
    Clock::TimePoint armed_ = Clock::TimePoint::max();
    bool closed_ = false;
};

} // namespace velmora
