// A block of PCM audio with its format: what microphones deliver and decoders produce.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

enum class SampleFormat {
    s16, // signed 16-bit
    s24, // signed 24-bit, packed in 3 bytes
    s32, // signed 32-bit
    f32, // 32-bit float, nominal range -1..1
};

int bytesPerSample(SampleFormat format);

struct AudioFormat {
    SampleFormat sampleFormat = SampleFormat::s16;
    bool interleaved = true;
    int channels = 2;
    double sampleRate = 48000.0;
    bool operator==(const AudioFormat&) const = default;
};

/// Samples in machine byte order (little-endian). Interleaved: one plane of frames.
/// Planar: `channels` planes one after another, each `frameCount` samples long.
struct PCMBuffer {
    AudioFormat format;
    std::int64_t frameCount = 0;
    std::vector<std::uint8_t> data;

    /// A zeroed buffer of `frames` frames.
    static PCMBuffer make(const AudioFormat& format, std::int64_t frames);

    std::size_t bytesPerFrame() const;
    /// Start of channel `c`'s plane (planar) or of the data (interleaved).
    const std::uint8_t* plane(int c) const;
    std::uint8_t* plane(int c);
};

} // namespace velmora
