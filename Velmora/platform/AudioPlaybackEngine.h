// Plays interleaved 16-bit PCM on the desktop's sound server: the stand-in for an audio
// engine with one player node.
//
// Buffers play back to back in the order they were scheduled. The queue of scheduled sound
// is bounded; what does not fit is dropped and counted. Not thread-safe: one owner (a
// decoder's queue) calls it.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

class AudioPlaybackEngine {
public:
    virtual ~AudioPlaybackEngine() = default;

    /// Opens the output for `channels` channels at `sampleRate` Hz and starts playing.
    /// Starting a started engine does nothing.
    virtual Result<void> start(double sampleRate, int channels) = 0;
    /// Stops playing and drops what is queued; no callback of the engine runs after it returns.
    virtual void stop() = 0;
    /// 0.0 (silent) to 1.0 (unchanged).
    virtual void setVolume(float volume) = 0;
    /// Queues `frames` frames to play after those already queued. False when the engine is
    /// stopped or the queue is full (the frames are dropped).
    virtual bool schedule(const std::int16_t* samples, std::int64_t frames) = 0;

    /// The engine of this desktop: a PipeWire playback stream.
    static std::unique_ptr<AudioPlaybackEngine> makeDefault(const std::string& name);
};

} // namespace velmora
