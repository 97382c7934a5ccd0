// The operator toast: viewers' chat lines and presence notices shown one at a time in front of
// the person at the camera, each for 4 s (or until clicked), with 0.22 s between one leaving
// and the next appearing. A message id is shown or queued at most once.
//
// Remote viewers feed the queue, so it is bounded: it keeps the newest `queueLimit` waiting
// messages, drops the oldest beyond that, counts the drops and logs them at most once every
// 10 s.
//
// Threads: main thread only; the display and gap timers post through the executor given.
#pragma once

#include "Velmora/control/CameraViewerMessage.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/Timer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class OperatorToastQueue {
public:
    static constexpr std::size_t queueLimit = 8;
    static constexpr double showSeconds = 4.0;
    static constexpr double gapSeconds = 0.22;

    OperatorToastQueue(Clock& clock, Timer::Executor executor);

    /// Queues a message unless its id is shown or queued already.
    void enqueue(const CameraViewerMessage& message);
    /// A presence notice with `text` (a new id, no sender).
    void enqueueNotice(const std::string& text);
    /// Takes the shown message away (a click, or the end of its 4 s); the next follows after
    /// the gap.
    void dismiss();
    /// Drops the shown message, the queue and any timer (the screen went away).
    void clear();

    const std::optional<CameraViewerMessage>& shown() const { return shown_; }
    const std::deque<CameraViewerMessage>& queue() const { return queue_; }
    /// A display or gap timer is pending.
    bool hasPendingTask() const { return task_ != nullptr; }
    std::uint64_t droppedCount() const { return dropped_; }
    /// Runs after every change of the shown message or the queue.
    std::function<void()> onChange;

private:
    void showNext();
    void changed();

    Clock& clock_;
    Timer::Executor executor_;
    std::optional<CameraViewerMessage> shown_;
    std::deque<CameraViewerMessage> queue_;
    std::unique_ptr<Timer> task_;
    std::uint64_t dropped_ = 0;
    log::RateLimiter dropLog_{std::chrono::seconds(10)};
};

} // namespace velmora
