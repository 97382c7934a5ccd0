// One question about the machine whose answer takes a device's start-up to learn (whether a
// hardware encoder opens on the render device): asked once, on a thread of its own, and kept.
// Nobody waits for it but those who say so: callers on the GUI thread take the answer when it
// is known or ask to be told.
#pragma once

#include "base/Mutex.h"

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {

class HardwareEncoderCheck {
public:
    explicit HardwareEncoderCheck(std::function<bool()> probe);
    /// Waits for a check under way.
    ~HardwareEncoderCheck();
    HardwareEncoderCheck(const HardwareEncoderCheck&) = delete;
    HardwareEncoderCheck& operator=(const HardwareEncoderCheck&) = delete;

    /// Starts the check on its own thread unless it has started; returns at once.
    void start();
    /// The answer once known; none before (never waits).
    std::optional<bool> known() const;
    /// Calls `answer` with the answer: at once on the caller's thread when it is known, else on
    /// the checking thread when it is. Starts the check if needed.
    void whenKnown(std::function<void(bool)> answer);
    /// Waits for the answer, starting the check if needed. For tools and benches: never on the
    /// GUI thread.
    bool wait();

private:
    void run();

    const std::function<bool()> probe_;
    mutable Mutex mutex_;
    std::condition_variable_any answered_;
    bool started_ VELMORA_GUARDED_BY(mutex_) = false;
    std::optional<bool> answer_ VELMORA_GUARDED_BY(mutex_);
    std::vector<std::function<void(bool)>> waiting_ VELMORA_GUARDED_BY(mutex_);
    std::thread thread_;
};

} // namespace velmora
