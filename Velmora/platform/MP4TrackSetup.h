// What the MP4 muxers of this layer share to describe a track to libavformat: H.264/HEVC
// samples and parameter sets as Annex-B bytes (the form the muxer converts itself) and the
// AAC-LC AudioSpecificConfig.
#pragma once

#include "Velmora/platform/SampleBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::mp4 {

/// MPEG-4 AudioSpecificConfig of AAC-LC.
std::vector<std::uint8_t> audioSpecificConfig(int sampleRate, int channels);
/// Length-prefixed NAL units appended to `out` as an Annex-B byte stream.
void appendAnnexB(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size, int lengthSize);
/// The format's parameter sets, each behind a start code.
std::vector<std::uint8_t> parameterSetsAnnexB(const VideoFormatDescription& format);
/// True when the sample carries parameter sets of its own (an HEVC track is then "hev1").
bool carriesParameterSets(const SampleBuffer& sample, VideoFormatDescription::Codec codec, int lengthSize);

} // namespace velmora::mp4
