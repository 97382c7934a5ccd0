// What the MP4 muxers of this layer share to describe a track to libavformat: H.264/HEVC
// samples and parameter sets as Annex-B bytes (the form the muxer converts itself) and the
// AAC-LC AudioSpecificConfig.
#pragma once

#include "Velmora/platform/ffmpeg/PCMFormatConverter.h"
#include "base/Error.h"
#include "mediatypes/SampleBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::mp4 {

/// The timescale of the video tracks: MPEG's 90 kHz clock.
inline constexpr int videoTimescale = 90000;
/// Samples in one AAC frame; FFmpeg's AAC encoder puts one frame of priming samples ahead of
/// the sound.
inline constexpr int aacFrame = 1024;
inline constexpr int aacPriming = 1024;

/// MPEG-4 AudioSpecificConfig of AAC-LC.
std::vector<std::uint8_t> audioSpecificConfig(int sampleRate, int channels);
/// The format's parameter sets, each behind a start code.
std::vector<std::uint8_t> parameterSetsAnnexB(const VideoFormatDescription& format);
/// True when the sample carries parameter sets of its own (an HEVC track is then "hev1").
bool carriesParameterSets(const SampleBuffer& sample, VideoFormatDescription::Codec codec, int lengthSize);

/// True for a PCM buffer whose counts, channels and rate a converter can take.
bool isWellFormed(const PCMBuffer& pcm);

/// Interleaved 16-bit samples of a buffer at a track's rate and channel count.
struct S16Samples {
    const std::int16_t* samples = nullptr;
    std::int64_t frames = 0;
};
/// The buffer's own bytes when they already are in the track's form, else converted by
/// `converter` (made on first need) into `storage`. Errors of the conversion in `domain`.
Result<S16Samples> s16Samples(const PCMBuffer& pcm, int sampleRate, int channels,
                              std::unique_ptr<PCMFormatConverter>& converter, PCMFormatConverter::Output& storage,
                              const char* domain);

} // namespace velmora::mp4
