// Acoustic echo cancellation for a call: removes from the microphone what the loudspeakers
// played, so the far end does not hear itself.
//
// Works in 10 ms blocks of mono float audio at 48 kHz (480 frames). The far end must be fed
// exactly what was played, in order, before the microphone blocks that may hold its echo.
// Not thread-safe: one owner (a work queue) calls both sides.
#pragma once

#include "base/Error.h"

#include <memory>

namespace velmora {

class EchoCanceller {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int blockFrames = 480;

    virtual ~EchoCanceller() = default;

    /// Takes one 10 ms block of what was played.
    virtual Result<void> processFarEnd(const float* block) = 0;
    /// Removes the echo from one 10 ms microphone block in place. `delayMilliseconds` is the
    /// caller's estimate of the time from playing a far-end block to capturing its echo.
    virtual Result<void> processNearEnd(float* block, int delayMilliseconds) = 0;

    /// WebRTC's audio processing (the echo canceller the Linux desktop uses), with its delay
    /// estimator on so a rough delay estimate is enough; an error when it cannot be set up.
    static Result<std::unique_ptr<EchoCanceller>> makeDefault();
};

} // namespace velmora
