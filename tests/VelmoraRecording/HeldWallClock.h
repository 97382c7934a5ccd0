// The system clock, except that asking it the wall time waits on a HeldGate until the gate
// lets go. An uploader asks for the wall time before it journals a file it is handed: given
// this clock, its queue is held at that point, before its first journal exists, for as long
// as the test wants (gate.waitUntilHeld() says it got there).
#pragma once

#include "base/Clock.h"
#include "tests/support/HeldGate.h"

#include <functional>

namespace velmora::test {

class HeldWallClock final : public Clock {
public:
    explicit HeldWallClock(HeldGate& gate) : hold_(gate.task()) {}

    TimePoint now() const override { return Clock::system().now(); }
    WallTime wallNow() const override
    {
        hold_();
        return Clock::system().wallNow();
    }
    TimerId schedule(TimePoint deadline, std::function<void()> fire) override
    {
        return Clock::system().schedule(deadline, std::move(fire));
    }
    void cancel(TimerId id) override { Clock::system().cancel(id); }

private:
    std::function<void()> hold_;
};

} // namespace velmora::test
