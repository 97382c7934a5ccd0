/*
 * Builds the byte forms in which tracks are described to an MP4 muxer and readies PCM for the
 * audio track. The video helpers work on NAL units, while s16Samples() returns a view rather than
 * a copy, resting on memory the caller holds.
 */
#include "Velmora/platform/MP4TrackSetup.h"

#include "Velmora/platform/AnnexB.h"

#include <algorithm>

namespace velmora::mp4 {

// MPEG-4 AudioSpecificConfig of AAC-LC.
std::vector<std::uint8_t> audioSpecificConfig(int sampleRate, int channels)
{
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // Stays 3, the entry for 48000, when the rate is not in the table.
    int index = 3;
    for (int i = 0; i < 13; ++i)
        if (rates[i] == sampleRate) index = i;
    const int objectType = 2;
    // Five bits of object type, four of rate index and four of channel count, then three zero
    // bits. 44100 Hz stereo has index 4 and gives 0x12, 0x10.
    return {std::uint8_t((objectType << 3) | (index >> 1)), std::uint8_t(((index & 1) << 7) | ((channels & 0xF) << 3))};
}

std::vector<std::uint8_t> parameterSetsAnnexB(const VideoFormatDescription& format)
{
    std::vector<std::uint8_t> out;
    for (const auto& set : format.parameterSets) {
        static constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};
        out.insert(out.end(), startCode, startCode + 4);
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

bool carriesParameterSets(const SampleBuffer& sample, VideoFormatDescription::Codec codec, int lengthSize)
{
    const auto units = annexb::sampleUnits(sample.data(), lengthSize);
    if (!units) return false;
    const auto type = codec == VideoFormatDescription::Codec::hevc ? VideoCodecType::hevc : VideoCodecType::h264;
    return std::any_of(units->begin(), units->end(),
                       [type](auto unit) { return annexb::isParameterSet(annexb::nalType(unit[0], type), type); });
}

bool isWellFormed(const PCMBuffer& pcm)
{
    // The positive count is tested first, since a negative one cast to size_t would become huge.
    return pcm.frameCount > 0 && pcm.data.size() >= pcm.bytesPerFrame() * std::size_t(pcm.frameCount) &&
           pcm.format.channels >= 1 && pcm.format.channels <= PCMFormatConverter::maximumChannels &&
           pcm.format.sampleRate >= 1 && pcm.format.sampleRate <= PCMFormatConverter::maximumSampleRate;
}

Result<S16Samples> s16Samples(const PCMBuffer& pcm, int sampleRate, int channels,
                              std::unique_ptr<PCMFormatConverter>& converter, PCMFormatConverter::Output& storage,
                              const char* domain)
{
    if (pcm.format.sampleFormat == SampleFormat::s16 && pcm.format.interleaved && pcm.format.channels == channels &&
        pcm.format.sampleRate == sampleRate)
        return S16Samples{reinterpret_cast<const std::int16_t*>(pcm.data.data()), pcm.frameCount};
    // Made once, with this call's rate and channels; later calls that pass the same converter must
    // ask for the same form.
    if (!converter) converter = std::make_unique<PCMFormatConverter>(sampleRate, channels);
    auto out = converter->convert(pcm, domain);
    if (!out) return out.error();
    // The view points into storage, so it holds only until storage is next overwritten or
    // destroyed.
    storage = std::move(*out);
    return S16Samples{reinterpret_cast<const std::int16_t*>(storage.pcm.data()), storage.frames};
}

} // namespace velmora::mp4
