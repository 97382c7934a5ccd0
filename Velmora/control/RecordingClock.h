// The camera's recording clock as the camera screen and "camera:state" show it: "00:00" when
// idle, then the time since the recording started, "mm:ss" and from an hour on "hh:mm:ss".
//
// Owned by CameraAblyController, which starts and stops it as the capture starts and stops
// recording.
//
// Threads: main thread only; a 1 s Timer through the main executor refreshes the text (a tick
// only updates it; the state publisher reads it when it publishes).
#pragma once

#include "base/Clock.h"
#include "base/Timer.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class RecordingClock {
public:
    RecordingClock(Clock& clock, Timer::Executor mainExecutor);

    /// Starts counting from now.
    void start();
    /// Stops counting and shows "00:00" again.
    void stop();

    const std::string& text() const { return text_; }

private:
    void updateText();

    Clock& clock_;
    Timer::Executor mainExecutor_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::optional<Clock::TimePoint> startedAt_;
    std::unique_ptr<Timer> timer_;
    std::string text_ = "00:00";
};

} // namespace velmora
