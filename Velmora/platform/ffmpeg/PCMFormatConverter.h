// Sample-rate, channel and sample-format conversion of PCM into interleaved signed 16-bit at
// a fixed rate and channel count: libswresample, in the role the platform's audio converter
// plays for PCM.
//
// The resampler is built once per input format and keeps its filter state from one buffer to
// the next, so consecutive buffers join without clicks. Not thread-safe: one caller at a time.
#pragma once

#include "base/Error.h"
#include "mediatypes/PCMBuffer.h"

#include <cstdint>
#include <optional>
#include <vector>

struct SwrContext;

namespace velmora {

class PCMFormatConverter {
public:
    /// Input is taken up to this many channels and this rate.
    static constexpr int maximumChannels = 64;
    static constexpr double maximumSampleRate = 768000.0;

    struct Output {
        std::vector<std::uint8_t> pcm; // interleaved s16, little-endian
        int frames = 0;                // may be 0 while the resampler fills its filter
        bool builtConverter = false;   // a resampler was made for this buffer's format
    };

    PCMFormatConverter(int outputSampleRate, int outputChannels);
    ~PCMFormatConverter();
    PCMFormatConverter(const PCMFormatConverter&) = delete;
    PCMFormatConverter& operator=(const PCMFormatConverter&) = delete;

    /// Converts one buffer whose format and length the caller has checked (channels and rate
    /// within the limits above, data covering frameCount). Errors carry libswresample's status
    /// and text (domain `domain`); a failed resampler is dropped, the next buffer builds anew.
    Result<Output> convert(const PCMBuffer& input, const char* domain);

    /// Forgets the resampler and its input format.
    void reset();

    /// The input format the current resampler was made for.
    const std::optional<AudioFormat>& inputFormat() const { return inputFormat_; }

private:
    Result<void> prepare(const AudioFormat& format, const char* domain);

    int outputSampleRate_;
    int outputChannels_;
    SwrContext* context_ = nullptr;
    std::optional<AudioFormat> inputFormat_;
    std::vector<std::int32_t> widened_; // 24-bit input widened to 32-bit
};

} // namespace velmora
