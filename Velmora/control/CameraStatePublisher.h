// When "camera:state" goes out: a forced publish always, an unforced one only when the
// state's fingerprint changed since the last publish, and a debounced one 0.3 s after the
// last of a burst of schedules. After every (re)attach of the camera channel the next publish
// goes out whatever the fingerprint, so subscribers that joined meanwhile see the state.
//
// Owned by CameraAblyController. Threads: main thread only; the debounce Timer runs through
// the executor given at construction (the main queue in the app).
#pragma once

#include "base/Clock.h"
#include "base/Timer.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CameraStatePublisher {
public:
    struct Hooks {
        /// The camera channel is attached and the room is known.
        std::function<bool()> canPublish;
        /// The state now: its data and its fingerprint.
        std::function<std::pair<nlohmann::json, std::string>()> buildState;
        /// Sends the data ("camera:state" and the studio's copy).
        std::function<void(const nlohmann::json&)> send;
    };

    static constexpr Clock::Duration debounceDelay = std::chrono::milliseconds(300);

    CameraStatePublisher(Clock& clock, Timer::Executor executor, Hooks hooks);

    /// Publishes when attached and (forced or changed).
    void publish(bool force);
    /// One unforced publish 0.3 s after the last call.
    void schedule();
    /// The channel attached again: the next publish goes out even if nothing changed.
    void channelAttached() { lastFingerprint_.reset(); }

private:
    Clock& clock_;
    Timer::Executor executor_;
    Hooks hooks_;
    std::optional<std::string> lastFingerprint_;
    std::unique_ptr<Timer> debounce_;
};

} // namespace velmora
