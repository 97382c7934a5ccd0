// The sink's consume chain on the camera node's PipeWire loop: a timerfd of its own on that
// loop, armed for the earliest step, and the sink socket's descriptors watched by the same
// loop. A frame that arrives when it is due (the usual case: producers hand frames over at
// their time) is read, delivered and queued to the node in the one wake its arrival causes:
// steps due after a watch's callback run right after it, with no timer armed for them. A frame
// that comes early waits for the timer.
//
// The loop is the camera stream's data loop, where PipeWire runs the node's cycles: the frame
// read from the socket is queued to the node and its cycle started in that same wake, with no
// hand-over to another thread.
//
// Threads: runAt() from any thread; the steps run on the loop's thread, then `afterSteps`
// (the node picks up what the steps handed it). make(), close(), watchReadable() and the end
// of a watch run their changes on the loop's thread and wait for them (never end a watch from
// another watch's callback while holding a lock its callback takes, nor from a thread holding
// a lock a step takes). After close() no step or watch runs and later steps are dropped.
#pragma once

#include "camera-extension/service/SinkChainLoop.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

struct pw_data_loop;
struct pw_thread_loop;
struct spa_source;

namespace velmora {

class PipeWireChainLoop final : public SinkChainLoop, public std::enable_shared_from_this<PipeWireChainLoop> {
public:
    /// Steps due this close to a wake of the loop run in it, so a frame a hair early (its
    /// producer drew it a little faster than the one the pacing is anchored at) does not cost
    /// a wake of its own: a thread wake costs more than going out 2 ms early is worth.
    static constexpr auto dueWindow = std::chrono::milliseconds(2);

    /// Null when the timer cannot be made. `control`: the thread loop of the stream whose data
    /// loop this is, or none; see onLoop().
    static std::shared_ptr<PipeWireChainLoop> make(pw_data_loop* loop, std::function<void()> afterSteps,
                                                   pw_thread_loop* control = nullptr);
    ~PipeWireChainLoop() override;

    void runAt(Clock::TimePoint when, std::function<void()> step) override;
    void drain() override;
    std::unique_ptr<Watch> watchReadable(int fd, std::function<void()> readable,
                                         std::function<void()> afterWake = {}) override;
    void close();
    /// On the loop's thread: whether a step is running now.
    bool inStep() const;

private:
    class FdWatch;
    PipeWireChainLoop(pw_data_loop* loop, pw_thread_loop* control, int timer, std::function<void()> afterSteps);
    /// Runs `change` on the loop's thread (at once when called there) and waits for it. A
    /// loop's invoke queue takes one writer at a time, and PipeWire writes into it from the
    /// stream's thread loop: other threads invoke with that loop locked (and with invokeMutex_
    /// among themselves).
    void onLoop(const std::function<void()>& change) const;
    void onTimer();
    void onReadable(FdWatch& watch);
    void runDueSteps();
    void armLocked(Clock::TimePoint when);

    pw_data_loop* const loop_;
    pw_thread_loop* const control_;
    mutable std::mutex invokeMutex_;
    const int timer_;
    const std::function<void()> afterSteps_;
    spa_source* source_ = nullptr; // on the loop's thread
    std::set<FdWatch*> watches_;   // on the loop's thread
    bool stepRunning_ = false;     // on the loop's thread
    bool inWatch_ = false;         // on the loop's thread

    // Guards the steps not yet run and the time the timer is armed for.
    std::mutex mutex_;
    std::multimap<Clock::TimePoint, std::function<void()>> steps_;
    Clock::TimePoint armed_ = Clock::TimePoint::max();
    bool closed_ = false;
};

} // namespace velmora
