/*
 * Turns the time since a recording started into display text, refreshed each second by a timer
 * that exists only between start() and stop().
 */
#include "Velmora/control/RecordingClock.h"

#include "Velmora/control/CameraStatePayload.h"

namespace velmora {

RecordingClock::RecordingClock(Clock& clock, Timer::Executor mainExecutor)
    : clock_(clock), mainExecutor_(std::move(mainExecutor))
{
}

void RecordingClock::start()
{
    timer_.reset();
    startedAt_ = clock_.now();
    updateText();
    // A tick that runs after this object is destroyed finds the token expired and leaves `this`
    // alone.
    std::weak_ptr<int> alive = alive_;
    timer_ = std::make_unique<Timer>(clock_, mainExecutor_, std::chrono::seconds(1), true, [this, alive] {
        if (!alive.expired()) updateText();
    });
}

void RecordingClock::stop()
{
    timer_.reset();
    startedAt_.reset();
    text_ = "00:00";
}

void RecordingClock::updateText()
{
    text_ = recordingTimeText(startedAt_ ? std::optional(clock_.now() - *startedAt_) : std::nullopt);
}

} // namespace velmora
