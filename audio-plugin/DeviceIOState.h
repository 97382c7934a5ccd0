// The reading side of the audio ring inside the audio server: the IO state of the one device
// "Velmora Audio". It starts and stops IO, reports the device's timeline (48000 frames a
// second of host time from the first start) and fills each cycle's buffer from the ring.
//
// What a client hears: after a start, silence until the writer has put 960 frames (20 ms) more
// than the cycle asks for beyond the point where IO started (priming); then the ring's frames in order, one per
// sample time; silence, and one underrun per cycle, when the writer falls behind; the same
// frames again when a sample time is asked for twice while it is still in the replay cache
// (32768 frames), and silence, counted in the ring's lateFrames, when it has left the cache; and fresh priming whenever the writer resets the ring or restarts its
// counter, or a reset raced this reader and left its read index ahead of the write index.
//
// Threads: readInput() runs on the audio server's real-time thread: it allocates nothing,
// takes no lock and makes no system call. startIO() and stopIO() must not run at the same
// time as readInput() (the PipeWire module calls them on the same data thread); the running
// count, the anchor and the seed are atomics that any thread may read. attachRing() publishes
// a mapping opened elsewhere (never on the real-time thread).
#pragma once

#include "audio-helper/AudioRingHeader.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class DeviceIOState {
public:
    static constexpr std::uint32_t primingFrames = 960;
    static constexpr std::size_t cacheSlots = 32768;          // a power of two: slot = t & (size - 1)
    static constexpr std::uint64_t zeroTimeStampPeriod = 16384; // frames
    /// Host clock ticks per frame for a nanosecond host clock (CLOCK_MONOTONIC) at 48 kHz.
    static constexpr double nanosecondsPerFrame = 20833.333333333332;

    struct ZeroTimeStamp {
        double sampleTime = 0;
        std::uint64_t hostTime = 0;
        std::uint64_t seed = 0;
    };

    explicit DeviceIOState(double hostTicksPerFrame = nanosecondsPerFrame);

    /// Publishes the mapped ring file (its first byte), or null to detach. The mapping must
    /// stay valid while attached. The caller makes the header valid first.
    void attachRing(std::byte* ring);
    bool hasRing() const { return ring_.load(std::memory_order_acquire) != nullptr; }

    /// The first start (of nested ones) skips what the ring holds (counted in its skippedFrames) (with no ring attached yet,
    /// the first cycle after one is attached skips it), anchors the timeline at `hostTimeNow`, empties
    /// the replay cache, primes again and changes the seed.
    void startIO(std::uint64_t hostTimeNow);
    /// Undoes one start; never below zero. The anchor, the cache and the ring stay.
    void stopIO();
    bool isRunning() const { return runningCount_.load(std::memory_order_acquire) != 0; }

    /// The device's timeline in whole periods of 16384 frames from the anchor.
    ZeroTimeStamp zeroTimeStamp(std::uint64_t hostTimeNow) const;

    /// Fills `frameCount` interleaved stereo f32 frames at `out` for the cycle whose first
    /// frame has `sampleTime` (none: no priming and no replay cache, straight from the ring).
    void readInput(std::byte* out, std::uint32_t frameCount, std::optional<double> sampleTime) noexcept;

    // What tests look at.
    bool isPriming() const { return isPriming_; }
    std::int64_t highestServedSampleTime() const { return highestServed_; }
    std::uint64_t anchorHostTime() const { return anchorHostTime_.load(std::memory_order_acquire); }

private:
    using Frame = std::uint64_t; // one stereo frame moved as one 8-byte word

    void resetCache();
    /// Moves the read index up to the write index, counting the frames passed over.
    static void skipBuffered(AudioRingHeader& header);
    void serveSilenceWhilePriming(std::byte* out, std::uint32_t frameCount, std::int64_t t0);
    void remember(std::int64_t t, Frame frame) {
        const auto slot = static_cast<std::size_t>(t) & (cacheSlots - 1);
        cache_->times[slot] = t;
        cache_->frames[slot] = frame;
        cacheDirty_ = true;
    }

    struct Cache {
        std::array<std::int64_t, cacheSlots> times;  // the sample time each slot holds, or INT64_MIN
        std::array<Frame, cacheSlots> frames;
    };

    const double hostTicksPerFrame_;
    std::atomic<std::byte*> ring_{nullptr};
    std::atomic<std::uint32_t> runningCount_{0};
    std::atomic<std::uint64_t> anchorHostTime_{0};
    std::atomic<std::uint64_t> timeStampSeed_{1};

    // The IO thread's own (and the first start's).
    std::unique_ptr<Cache> cache_; // 512 KiB made once, so starting IO allocates nothing
    bool cacheDirty_ = true;       // some slot may hold a sample time
    std::int64_t highestServed_ = INT64_MIN; // one past the highest sample time served or primed
    std::uint64_t lastWrittenSamples_ = 0;
    bool isPriming_ = true;
    bool skipOnAttach_ = false; // IO started with no ring: the first cycle with one skips what it holds
};

} // namespace velmora
