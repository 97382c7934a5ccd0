// Carries out camera commands ("camera:setZoom", "camera:startRecording", ...) through the
// camera screen's handlers: the whole command vocabulary of the camera's messaging session.
// The session routes only status requests here; the rest stays reachable for callers that
// admit them.
//
// Commands end with a debounced state publish so their effect reaches "camera:state"; a
// missing handler skips its step, a handler's error is dropped, an unreadable "value" ends
// the command. Output-type switches retry five times 180 ms apart; recording commands wait
// up to twelve times 150 ms for the recording flag to settle, and never overlap.
//
// Owned by CameraAblyController. Threads: main thread only; waits are one-shot Timers on the
// injected clock whose handlers run through the main executor. Destroying the executor
// abandons every command under way.
#pragma once

#include "Velmora/control/CameraControlHandlers.h"
#include "base/Clock.h"
#include "base/Timer.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmora {

class CameraCommandExecutor {
public:
    /// What the executor needs of its controller.
    struct Host {
        std::function<bool()> isCaptureReady;
        std::function<bool()> isRecording;
        std::function<bool()> isStreaming;
        /// A recording countdown shows on the camera screen.
        std::function<bool()> isCountdownRunning;
        /// Clears the countdown; true when one was set.
        std::function<bool()> clearCountdown;
        std::function<void()> syncCaptureContext;
        std::function<void()> startRecording;
        std::function<void()> stopRecording;
        std::function<void(bool)> setHLGEnabled;
        /// Sets the capture's mute flag, applies the capture state and publishes (unforced).
        std::function<void(bool)> setAudioMuted;
        std::function<void()> toggleAudioMute;
        std::function<void()> startStream;
        std::function<void()> stopLiveStream;
        std::function<void()> schedulePublish;
        std::function<void(bool force)> publishCameraState;
    };

    static constexpr int outputTypeAttempts = 5;
    static constexpr Clock::Duration outputTypeWait = std::chrono::milliseconds(180);
    static constexpr int recordingChecks = 12;
    static constexpr Clock::Duration recordingWait = std::chrono::milliseconds(150);

    CameraCommandExecutor(Clock& clock, Timer::Executor executor, const CameraControlHandlers& handlers, Host host);

    /// Carries out command `type` with its message data (the "value" is read from it).
    void handleCameraCommand(const std::string& type, const nlohmann::json& data);

    /// Switches the output type, checking after each attempt; `done` runs at the end.
    void applyOutputType(CameraOutputType type, std::function<void()> done);
    /// Starts or stops local recording and waits for it to settle; `done` runs at the end.
    void setRecording(bool start, std::function<void()> done);
    /// Checks every 150 ms, twelve times at most, for the recording flag to become `wanted`.
    void waitForRecording(bool wanted, std::function<void(bool settled)> done);
    /// "camera:capture": video mode, then recording toggled.
    void primaryCapture(std::function<void()> done);

    bool isRecordingTransitionInFlight() const { return isRecordingTransitionInFlight_; }

private:
    void after(Clock::Duration delay, std::function<void()> next);
    void attemptOutputType(CameraOutputType type, int attempt, std::function<void()> done);
    void checkRecording(bool wanted, int check, std::function<void(bool settled)> done);
    /// Wraps a handler's completion so it runs only while this executor lives.
    CameraControlHandlers::Completion completion(std::function<void()> next);
    bool runDeviceCommand(const std::string& type, const nlohmann::json* value, std::function<void()> finish);
    /// A refused command only logs; one carried out (or with an unreadable value) publishes.
    enum class Outcome { unknown, carriedOut, refused };
    Outcome runSettingCommand(const std::string& type, const nlohmann::json* value);

    Clock& clock_;
    Timer::Executor executor_;
    const CameraControlHandlers& handlers_;
    Host host_;
    bool isRecordingTransitionInFlight_ = false;
    std::map<std::uint64_t, std::unique_ptr<Timer>> waits_;
    std::uint64_t lastWait_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace velmora
