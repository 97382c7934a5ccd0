// The shared audio ring file: the only road by which samples reach the virtual microphone.
// One writer (the helper service on the app's behalf, or the app itself) and one reader (the
// PipeWire module inside the user's audio server) map the same file; nothing else passes
// between them, no lock and no signal: each side polls the other's index.
//
// Layout (196096 bytes, little-endian): a 4096-byte header page whose first 64 bytes are
// AudioRingHeader, then 24000 slots of one interleaved stereo f32 frame (8 bytes) each. The
// frame with absolute index n lives in slot n mod 24000.
//
// Ordering: the writer stores the frames, then `writeIndex` (release), then `writtenSamples`;
// the reader loads `writeIndex` with acquire before it reads frames, and stores `readIndex`
// with release after it has read them. Each index and counter is an aligned 64-bit word.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace velmora {

static_assert(std::endian::native == std::endian::little, "the ring file is little-endian");

struct AudioRingHeader {
    static constexpr std::uint32_t magicValue = 0x4B49564F; // bytes 4F 56 49 4B on disk
    static constexpr std::uint32_t currentVersion = 2;
    static constexpr double sampleRateValue = 48000.0;
    static constexpr std::uint32_t channelCountValue = 2;
    static constexpr std::uint32_t capacity = 24000;          // frames
    static constexpr std::size_t frameBytes = 8;              // f32 left, f32 right
    static constexpr std::size_t headerPageBytes = 4096;
    static constexpr std::size_t fileBytes = headerPageBytes + capacity * frameBytes; // 196096
    // Bytes 24 to 79: the two indices and five counters a reset zeroes.
    static constexpr std::size_t countersOffset = 24;
    static constexpr std::size_t countersBytes = 56;

    std::uint32_t magic;
    std::uint32_t version;
    double sampleRate;
    std::uint32_t channelCount;
    std::uint32_t capacityFrames;
    std::uint64_t writeIndex;     // frames written since the last reset; the writer's
    std::uint64_t readIndex;      // frames consumed since the last reset; the reader's
    std::uint64_t writtenSamples; // + frames x 2 for every accepted packet
    std::uint64_t underrunCount;  // the reader found the ring empty while a writer was active
    std::uint64_t overrunCount;   // packets the writer dropped for lack of space
    // Both the reader's, on purpose; they lived in the header page's spare bytes before (zero).
    std::uint64_t skippedFrames;  // frames passed over unplayed: buffered before a start, or left by a reset race
    std::uint64_t lateFrames;     // frames served as silence: asked for again after they left the replay cache

    /// Whether the header is this format: judged by `magic` and `version` alone.
    bool isValid() const { return magic == magicValue && version == currentVersion; }
};

static_assert(sizeof(AudioRingHeader) == 80);
static_assert(offsetof(AudioRingHeader, sampleRate) == 8);
static_assert(offsetof(AudioRingHeader, channelCount) == 16);
static_assert(offsetof(AudioRingHeader, capacityFrames) == 20);
static_assert(offsetof(AudioRingHeader, writeIndex) == 24);
static_assert(offsetof(AudioRingHeader, readIndex) == 32);
static_assert(offsetof(AudioRingHeader, writtenSamples) == 40);
static_assert(offsetof(AudioRingHeader, underrunCount) == 48);
static_assert(offsetof(AudioRingHeader, overrunCount) == 56);
static_assert(offsetof(AudioRingHeader, skippedFrames) == 64);
static_assert(offsetof(AudioRingHeader, lateFrames) == 72);
static_assert(AudioRingHeader::fileBytes == 0x2FE00);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free, "the ring needs lock-free 64-bit words");

/// Atomic access to one 64-bit word of a mapped header, shared with another process.
inline std::uint64_t ringLoad(std::uint64_t& word, std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<std::uint64_t>(word).load(order);
}
inline void ringStore(std::uint64_t& word, std::uint64_t value, std::memory_order order = std::memory_order_release) {
    std::atomic_ref<std::uint64_t>(word).store(value, order);
}
inline void ringAdd(std::uint64_t& word, std::uint64_t delta) {
    std::atomic_ref<std::uint64_t>(word).fetch_add(delta, std::memory_order_relaxed);
}

} // namespace velmora
