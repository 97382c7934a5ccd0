// DuplexAudioDevice on PipeWire: a playback stream to the default output and a capture
// stream from the default input (or a named node), both on the process's PipeWire owner so
// both follow the same graph clock.
//
// Threads: start()/stop() from the user's thread. The callbacks run on the owner's data loop
// (the real-time process callbacks; nothing there takes a lock the user can hold). stop()
// destroys both streams under the loop's lock, so no callback runs after it returns.
#pragma once

#include "Velmora/platform/DuplexAudioDevice.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class PipeWireOwner;

class PipeWireDuplexAudio final : public DuplexAudioDevice {
public:
    struct Options {
        std::string name = "velmora-call-audio";
        /// Capture from this node instead of the default input.
        std::optional<std::string> captureTarget;
        /// The capture target is an output whose monitor is recorded (a loopback rig).
        bool captureFromSinkMonitor = false;
    };

    /// The streams run on `owner` (the process's installed owner when null or lost).
    explicit PipeWireDuplexAudio(Options options, std::shared_ptr<PipeWireOwner> owner = nullptr);
    ~PipeWireDuplexAudio() override;

    Result<void> start(Callbacks callbacks) override;
    void stop() override;
    int echoDelayMilliseconds() const override;

    static std::unique_ptr<DuplexAudioDevice> make(Options options);
    /// The default output and input.
    static std::unique_ptr<DuplexAudioDevice> make();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
