// One loudspeaker output and one microphone input opened together for a call: mono 32-bit
// float at 48 kHz both ways, so what is played and what is heard share one rate and clock.
//
// The callbacks run on the device's real-time thread: they must not block or allocate.
// Thread-safe start()/stop() from one owner; no callback runs after stop() returns.
#pragma once

#include "base/Error.h"

#include <functional>
#include <memory>

namespace velmora {

class DuplexAudioDevice {
public:
    static constexpr int sampleRate = 48000;

    struct Callbacks {
        /// Fills `frames` samples to play; `time` is when they were asked for, in seconds on
        /// the monotonic clock (before they are heard).
        std::function<void(float* out, int frames, double time)> render;
        /// Takes `frames` captured samples; `time` is the capture time in seconds on the
        /// monotonic clock.
        std::function<void(const float* in, int frames, double time)> capture;
    };

    virtual ~DuplexAudioDevice() = default;

    virtual Result<void> start(Callbacks callbacks) = 0;
    virtual void stop() = 0;
    /// A rough estimate of the time from handing a sample to the output to hearing its echo
    /// at the input, in milliseconds (the echo canceller refines it).
    virtual int echoDelayMilliseconds() const = 0;
};

/// The desktop's default output and input as one duplex device (built by the PipeWire layer).
std::unique_ptr<DuplexAudioDevice> makeDefaultDuplexAudioDevice();

} // namespace velmora
