// DuplexAudioDevice on PipeWire: a playback stream to the default output and a capture
// stream from the default input (or a named node), on one PipeWire thread loop so both
// follow the same graph clock.
//
// Threads: start()/stop() from the owner's thread. The callbacks run on the loop's thread
// (the process callbacks; nothing there takes a lock the owner can hold). stop() stops the
// loop, which joins its thread, so no callback runs after it returns.
#pragma once

#include "Velmora/platform/DuplexAudioDevice.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class PipeWireDuplexAudio final : public DuplexAudioDevice {
public:
    struct Options {
        std::string name = "velmora-call-audio";
        /// Capture from this node instead of the default input.
        std::optional<std::string> captureTarget;
        /// The capture target is an output whose monitor is recorded (a loopback rig).
        bool captureFromSinkMonitor = false;
    };

    explicit PipeWireDuplexAudio(Options options);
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
