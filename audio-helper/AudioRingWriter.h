// The rules every writer of the audio ring follows (the helper service on the app's behalf,
// and the app's own writer), so that the PipeWire module can read what they write.
// Not thread-safe by itself: one writer per ring, and the helper serialises its callers.
#pragma once

#include "audio-helper/AudioRingMapping.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

struct AudioRingWriter {
    /// What to do with the data area when the header is found invalid.
    enum class OnInvalidHeader { wipeFile, keepData };

    /// When `magic` or `version` is wrong: zeroes the whole file (or only the counters, with
    /// keepData) and writes a complete header. Whether the header had to be rewritten.
    static bool validateHeader(const AudioRingMapping& ring, OnInvalidHeader mode);

    /// Rewrites bytes 0 to 23 (magic, version, 48000.0, 2, 24000); indices stay.
    static void writeFormat(const AudioRingMapping& ring);

    /// The most the app's sound output lets the ring hold: 0.15 s. Sound arrives at the rate
    /// the microphone's reader takes it, so a backlog once written (the start-up burst of a
    /// stream, a stall) would otherwise delay the microphone for good, up to the ring's half
    /// second; packets beyond it are dropped until the reader has caught up. The app judges
    /// the packets a stream delivers together (one PES of several Opus packets) by the first
    /// of them, so a ring may hold the limit plus one such unit. (The helper itself keeps the
    /// plain rule: the app holds its packets back before sending them.)
    static constexpr std::uint64_t latencyLimitFrames = 7200;

    /// The write rule: at most 24000 frames of `frames` (interleaved stereo f32) go in whole
    /// at slot writeIndex mod 24000, wrapping at the end; a packet that does not fit, or would
    /// leave more than `fillLimit` frames in the ring, is dropped whole and counted in
    /// `overrunCount` (no space test while readIndex is ahead of writeIndex). Frames first,
    /// then writeIndex, then writtenSamples. Whether it was written.
    static bool write(const AudioRingMapping& ring, const std::byte* frames, std::uint32_t frameCount,
                      std::uint64_t fillLimit = AudioRingHeader::capacity);

    /// Zeroes the indices and the three counters; the data area stays.
    static void resetCounters(const AudioRingMapping& ring);
};

} // namespace velmora
