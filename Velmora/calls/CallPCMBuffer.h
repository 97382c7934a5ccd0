// A small ring of mono float samples at 48 kHz that decouples the real-time audio callbacks
// of a call from the rest of the app: one ring for the captured microphone, one for the
// far-end sound that is played.
//
// Every operation takes the ring's lock with a try and gives up when it is held, so a
// real-time thread never waits: a busy writer loses its block, a busy reader plays silence.
// A write that does not fit empties the ring and keeps the newest samples (fresh audio beats
// old audio in a call). With a prebuffer the reader waits until that many samples are queued,
// and again after every short read.
//
// Threads: write(), read() and the counters are safe from any thread; nothing allocates
// after construction.
#pragma once

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CallPCMBuffer {
public:
    static constexpr double sampleRate = 48000.0;

    struct ReadResult {
        int frames = 0;
        double time = 0.0; // seconds, the time stamp of the first copied frame
        bool operator==(const ReadResult&) const = default;
    };

    /// Requires capacity >= 1, prebuffer >= 0 and capacity >= prebuffer; anything else aborts.
    CallPCMBuffer(int capacity, int prebuffer);

    /// Queues `frames` samples whose first is stamped `time` seconds. Drops the block when
    /// the lock is busy; keeps only the newest `capacity` samples of a larger block; empties
    /// the ring first (one overflow) when the block does not fit behind what is queued.
    void write(const float* samples, int frames, double time);
    /// Copies up to `frames` samples into `destination`, silence-filled first. (0, 0.0) when
    /// the lock is busy or the prebuffer holds the read back.
    ReadResult read(float* destination, int frames);

    /// The time stamp of the oldest queued sample; none when empty or the lock is busy.
    std::optional<double> headTime();
    /// "queued=N underruns=N overflows=N".
    std::string summary();
    /// Samples ever accepted by write().
    std::int64_t total();
    int queued();
    int underruns();
    int overflows();
    bool primed();
    int capacity() const { return capacity_; }

private:
    const int capacity_;
    const int prebufferFrames_;
    Mutex lock_;
    std::vector<float> samples_ VELMORA_GUARDED_BY(lock_);
    int head_ VELMORA_GUARDED_BY(lock_) = 0;
    int count_ VELMORA_GUARDED_BY(lock_) = 0;
    double firstTime_ VELMORA_GUARDED_BY(lock_) = 0.0;
    std::int64_t total_ VELMORA_GUARDED_BY(lock_) = 0;
    bool primed_ VELMORA_GUARDED_BY(lock_) = false;
    int underruns_ VELMORA_GUARDED_BY(lock_) = 0;
    int overflows_ VELMORA_GUARDED_BY(lock_) = 0;
};

} // namespace velmora
