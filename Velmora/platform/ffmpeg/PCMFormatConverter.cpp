/*
 * Turns PCM buffers of varying formats into packed signed 16-bit samples at one fixed rate and
 * channel count. Each conversion first makes sure the resampler matches the buffer's format, then
 * gathers plane pointers, widening 24-bit samples on the way, and runs the resampler into an
 * output sized beforehand and trimmed afterwards. The resampler and the format recorded for it are
 * set and cleared together, so a recorded format means a working resampler. Samples still held
 * inside the resampler come out with a later buffer and are lost on a reset or a format change.
 */
#include "Velmora/platform/ffmpeg/PCMFormatConverter.h"

#include "Velmora/platform/ffmpeg/Libav.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <array>

namespace velmora {
namespace {

// libswresample has no packed 24-bit format: such input is widened to 32-bit first.
AVSampleFormat avSampleFormat(SampleFormat format, bool interleaved)
{
    switch (format) {
    case SampleFormat::s16: return interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case SampleFormat::s24:
    case SampleFormat::s32: return interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    case SampleFormat::f32: return interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    }
    return AV_SAMPLE_FMT_NONE;
}

} // namespace

PCMFormatConverter::PCMFormatConverter(int outputSampleRate, int outputChannels)
    : outputSampleRate_(outputSampleRate), outputChannels_(outputChannels)
{
}

PCMFormatConverter::~PCMFormatConverter() { reset(); }

void PCMFormatConverter::reset()
{
    swr_free(&context_);
    inputFormat_.reset();
}

Result<void> PCMFormatConverter::prepare(const AudioFormat& format, const char* domain)
{
    if (context_ && inputFormat_ == format) return {};
    reset();
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, format.channels);
    av_channel_layout_default(&outLayout, outputChannels_);
    int status = swr_alloc_set_opts2(&context_, &outLayout, AV_SAMPLE_FMT_S16, outputSampleRate_, &inLayout,
                                     avSampleFormat(format.sampleFormat, format.interleaved),
                                     static_cast<int>(format.sampleRate), 0, nullptr);
    // Runs only when the options were accepted, so the first failure's code is the one reported.
    if (status >= 0) status = swr_init(context_);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status < 0) {
        // Also nulls the pointer, so the next call builds again instead of using a half-made
        // resampler.
        swr_free(&context_);
        return Error{domain, status, libav::errorText(status)};
    }
    inputFormat_ = format;
    return {};
}

Result<PCMFormatConverter::Output> PCMFormatConverter::convert(const PCMBuffer& input, const char* domain)
{
    const AudioFormat& format = input.format;
    Output out;
    // Must be worked out before prepare(), which overwrites both values compared here.
    const bool fresh = !context_ || inputFormat_ != format;
    if (auto prepared = prepare(format, domain); !prepared) return prepared.error();
    out.builtConverter = fresh;

    const int frames = static_cast<int>(input.frameCount);
    std::array<const std::uint8_t*, maximumChannels> planes{};
    if (format.sampleFormat == SampleFormat::s24) {
        // Little-endian 24-bit samples into the top of 32-bit words, same layout (planar or not).
        const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(format.channels);
        widened_.resize(samples);
        const std::uint8_t* p = input.data.data();
        // The low byte stays zero and the sign bit lands at the top: bytes 01 02 03 become
        // 0x03020100, and FF FF FF (-1) becomes 0xFFFFFF00 (-256), the same level at 32-bit scale.
        for (std::size_t i = 0; i < samples; ++i, p += 3)
            widened_[i] = static_cast<std::int32_t>((std::uint32_t(p[0]) << 8) | (std::uint32_t(p[1]) << 16) |
                                                    (std::uint32_t(p[2]) << 24));
        const auto* base = reinterpret_cast<const std::uint8_t*>(widened_.data());
        // Planar channels lie one after another, four bytes a sample: with 480 frames, channel 1
        // starts at byte 1920.
        for (int c = 0; c < (format.interleaved ? 1 : format.channels); ++c)
            planes[static_cast<std::size_t>(c)] = base + static_cast<std::size_t>(c) * frames * 4;
    } else {
        for (int c = 0; c < (format.interleaved ? 1 : format.channels); ++c)
            planes[static_cast<std::size_t>(c)] = input.plane(c);
    }

    // An upper bound that counts samples held back from earlier buffers as well as these frames.
    const int capacity = swr_get_out_samples(context_, frames);
    if (capacity < 0) return Error{domain, capacity, libav::errorText(capacity)};
    out.pcm.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(outputChannels_) * 2);
    std::uint8_t* outPlanes[1] = {out.pcm.data()};
    const int converted = swr_convert(context_, outPlanes, capacity, planes.data(), frames);
    if (converted < 0) {
        reset(); // a failed resampler is not trusted with the next buffer
        return Error{domain, converted, libav::errorText(converted)};
    }
    out.frames = converted;
    // Cuts the buffer from the bound to what was written: 470 stereo frames leave 1880 bytes.
    out.pcm.resize(static_cast<std::size_t>(converted) * static_cast<std::size_t>(outputChannels_) * 2);
    return out;
}

} // namespace velmora
