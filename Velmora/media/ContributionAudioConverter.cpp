/*
 * Checks a captured buffer's format and size, then either copies it or hands it to the member
 * resampler. Checks come first, so neither path reads past the data. Only the second path touches
 * the resampler, whose state therefore survives passed-through buffers and ends with reset().
 */
#include "Velmora/media/ContributionAudioConverter.h"

#include "base/Format.h"

namespace velmora {
namespace {

constexpr const char* domain = "io.velmora.transport";

} // namespace

bool ContributionAudioConverter::isTargetFormat(const AudioFormat& format)
{
    // The cast drops fractions, so 48000.5 Hz counts as 48000.
    return static_cast<int>(format.sampleRate) == outputSampleRate && format.channels == outputChannels &&
           format.interleaved && format.sampleFormat == SampleFormat::s16;
}

void ContributionAudioConverter::reset() { converter_.reset(); }

Result<ContributionAudioConverter::Output> ContributionAudioConverter::convert(const PCMBuffer& input)
{
    const AudioFormat& format = input.format;
    // Written as a negated comparison so that a NaN rate is rejected too.
    if (format.channels < 1 || format.channels > PCMFormatConverter::maximumChannels || !(format.sampleRate >= 1.0) ||
        format.sampleRate > PCMFormatConverter::maximumSampleRate)
        return Error{domain, -1,
                     strprintf("unsupported audio format (%d channels, %.0f Hz)", format.channels, format.sampleRate)};
    // An empty buffer is a success with no sound, not an error.
    if (input.frameCount < 1) return Output{};
    const std::size_t needed = static_cast<std::size_t>(input.frameCount) * input.bytesPerFrame();
    if (input.data.size() < needed)
        return Error{domain, -2,
                     strprintf("audio buffer holds %zu bytes, %zu expected", input.data.size(), needed)};

    Output out;
    if (isTargetFormat(format)) {
        // Copies only what the frame count covers; extra bytes at the end are left behind.
        out.pcm.assign(input.data.begin(), input.data.begin() + static_cast<std::ptrdiff_t>(needed));
        out.frames = static_cast<int>(input.frameCount);
        out.passedThrough = true;
        return out;
    }
    auto converted = converter_.convert(input, domain);
    if (!converted) return converted.error();
    out.pcm = std::move(converted->pcm);
    out.frames = converted->frames;
    out.builtConverter = converted->builtConverter;
    return out;
}

} // namespace velmora
