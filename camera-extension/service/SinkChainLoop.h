// Where the sink stream's consume chain runs its steps: the retries, and each frame's delivery
// at the host time its pacing calls for. The service runs it on the camera node's own PipeWire
// loop (PipeWireCameraSource::chainLoop()), which also reads the sink's socket (watchReadable()):
// a frame that arrives when it is due is then taken in, delivered and queued to the node in
// one wake of one thread. DispatchChainLoop is the stand-alone one (tests, a sink without a
// node); it watches no descriptors, so its socket is read on a thread of the server's own.
//
// Threads: runAt() may be called from any thread, also from a step or a watch of the loop
// itself; the steps run one at a time on the loop's thread, in the order of their times (those
// due at the same time in the order they were posted).
#pragma once

#include "base/Clock.h"
#include "base/DispatchQueue.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class SinkChainLoop {
public:
    virtual ~SinkChainLoop() = default;
    /// Runs `step` on the loop at `when` (on the system clock's time line), or as soon as
    /// possible when that has passed.
    virtual void runAt(Clock::TimePoint when, std::function<void()> step) = 0;
    /// Returns once every step posted so far that is due has run (tests). Never call it from
    /// a step.
    virtual void drain() = 0;

    /// A descriptor watched by the loop; the watch ends when this goes (never from inside its
    /// own callback).
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    /// Runs `readable` on the loop's thread whenever `fd` has something to read or has hung up,
    /// then, in the same wake, the steps that became due, then `afterWake`. Null when this loop
    /// watches no descriptors.
    virtual std::unique_ptr<Watch> watchReadable(int, std::function<void()>, std::function<void()> = {})
    {
        return nullptr;
    }
};

/// The chain on a serial queue of its own, timed by `clock`.
class DispatchChainLoop final : public SinkChainLoop {
public:
    DispatchChainLoop(std::string label, Clock& clock) : queue_(std::move(label)), clock_(clock) {}

    void runAt(Clock::TimePoint when, std::function<void()> step) override
    {
        const auto delay = when - clock_.now();
        if (delay <= Clock::Duration::zero()) {
            queue_.async(std::move(step));
        } else {
            queue_.asyncAfter(delay, std::move(step), clock_);
        }
    }
    void drain() override { queue_.sync([] {}); }

private:
    DispatchQueue queue_;
    Clock& clock_;
};

} // namespace velmora
