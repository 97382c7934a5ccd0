// Brings captured sound of any layout to the contributions' one form: interleaved signed
// 16-bit stereo at 48000 Hz.
//
// Used by SRTContribution and SRTListenerContribution on their audio path. Sound already in
// that form is copied once; everything else (16-, 24- and 32-bit integer or float samples,
// planar or interleaved, any rate and channel count) goes through the platform's PCM
// converter, which keeps its filter state from one buffer to the next, so consecutive buffers
// join without clicks. Not thread-safe: one audio path calls it.
#pragma once

#include "Velmora/platform/ffmpeg/PCMFormatConverter.h"
#include "base/Error.h"
#include "mediatypes/PCMBuffer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

class ContributionAudioConverter {
public:
    static constexpr int outputSampleRate = 48000;
    static constexpr int outputChannels = 2;

    struct Output {
        std::vector<std::uint8_t> pcm; // interleaved s16 stereo, little-endian
        int frames = 0;                // may be 0 while the resampler fills its filter
        bool passedThrough = false;    // copied as it was, no resampler involved
        bool builtConverter = false;   // a resampler was made for this buffer's format
    };

    ContributionAudioConverter() = default;
    ContributionAudioConverter(const ContributionAudioConverter&) = delete;
    ContributionAudioConverter& operator=(const ContributionAudioConverter&) = delete;

    /// True when `format` passes through without conversion.
    static bool isTargetFormat(const AudioFormat& format);

    /// Converts one buffer. Errors (domain "io.velmora.transport"): a format that cannot be
    /// described (no channels, a rate out of range), a buffer shorter than its frame count
    /// says, or the resampler's own failure with its text.
    Result<Output> convert(const PCMBuffer& input);

    /// Forgets the resampler and its input format (the next buffer builds a fresh one).
    void reset();

    /// The input format the current resampler was made for.
    const std::optional<AudioFormat>& converterInputFormat() const { return converter_.inputFormat(); }

private:
    PCMFormatConverter converter_{outputSampleRate, outputChannels};
};

} // namespace velmora
