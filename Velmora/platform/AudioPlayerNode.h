// A player node on the desktop's default output: mono 32-bit float at 48 kHz, fed in blocks
// by one owner and consumed by the sound server's real-time thread.
//
// The owner learns how much has been played from consumedFrames(), so it can bound what is
// waiting without any call-back from the real-time side. The queue between the two is a
// lock-free single-producer ring: the real-time thread never waits or allocates.
//
// Threads: start(), play(), schedule() and stop() from one owner thread (a serial queue);
// consumedFrames() from any thread. No real-time callback runs after stop() returns.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

class AudioPlayerNode {
public:
    static constexpr int sampleRate = 48000;

    virtual ~AudioPlayerNode() = default;

    /// Opens the output; it plays silence until play().
    virtual Result<void> start() = 0;
    /// Starts consuming what is scheduled.
    virtual void play() = 0;
    /// Queues `frames` samples after those already queued; false (nothing queued) when they
    /// do not fit or the node is stopped.
    virtual bool schedule(const float* samples, int frames) = 0;
    /// Scheduled samples played so far, since start().
    virtual std::int64_t consumedFrames() const = 0;
    /// Closes the output and forgets what is queued.
    virtual void stop() = 0;

    /// The desktop's player: a PipeWire playback stream named `name`.
    static std::unique_ptr<AudioPlayerNode> makeDefault(const std::string& name);
};

} // namespace velmora
