// Conversion of captured sound to 48 kHz stereo s16: every sample layout a microphone or a
// screen capture delivers must come out audible, at the right pitch and length.
#include "Velmora/media/ContributionAudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora {
namespace {

// `frames` of a 1 kHz sine at half scale in `format`, starting at frame `offset`.
PCMBuffer tone(const AudioFormat& format, int frames, int offset = 0)
{
    PCMBuffer b = PCMBuffer::make(format, frames);
    const int bytes = bytesPerSample(format.sampleFormat);
    for (int i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * (i + offset) / format.sampleRate);
        for (int c = 0; c < format.channels; ++c) {
            std::uint8_t* at = format.interleaved ? b.data.data() + (static_cast<std::size_t>(i) * format.channels + c) * bytes
                                                  : b.plane(c) + static_cast<std::size_t>(i) * bytes;
            switch (format.sampleFormat) {
            case SampleFormat::s16: {
                const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
                std::memcpy(at, &s, 2);
                break;
            }
            case SampleFormat::s24: {
                const auto s = static_cast<std::int32_t>(std::lround(v * 8388607));
                at[0] = static_cast<std::uint8_t>(s);
                at[1] = static_cast<std::uint8_t>(s >> 8);
                at[2] = static_cast<std::uint8_t>(s >> 16);
                break;
            }
            case SampleFormat::s32: {
                const auto s = static_cast<std::int32_t>(std::lround(v * 2147483647.0));
                std::memcpy(at, &s, 4);
                break;
            }
            case SampleFormat::f32: {
                const auto s = static_cast<float>(v);
                std::memcpy(at, &s, 4);
                break;
            }
            }
        }
    }
    return b;
}

std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& pcm)
{
    std::vector<std::int16_t> out(pcm.size() / 2);
    std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

struct Case {
    SampleFormat sampleFormat;
    bool interleaved;
    int channels;
    double rate;
};

std::string name(const Case& c)
{
    const char* formats[] = {"s16", "s24", "s32", "f32"};
    return std::string(formats[static_cast<int>(c.sampleFormat)]) + (c.interleaved ? " interleaved " : " planar ") +
           std::to_string(c.channels) + "ch " + std::to_string(static_cast<int>(c.rate)) + " Hz";
}

// One second fed in 10 ms buffers: the output is about one second of stereo at 48 kHz, as
// loud as the input on both sides and with 2000 zero crossings (1 kHz kept its pitch). The
// 24- and 32-bit rows are the microphones whose sound used to go silent.
TEST(ContributionAudioConverterTest, EveryLayoutComesOutAsAudibleStereoAtTheRightPitch)
{
    using F = SampleFormat;
    const Case cases[] = {
        {F::s16, false, 2, 48000}, {F::s16, false, 2, 44100}, {F::s16, true, 1, 16000},
        {F::s24, true, 2, 48000}, {F::s24, false, 2, 48000}, {F::s24, true, 1, 44100},
        {F::s32, true, 2, 48000}, {F::s32, false, 1, 96000}, {F::s32, true, 2, 44100},
        {F::f32, true, 2, 48000}, {F::f32, false, 2, 48000}, {F::f32, false, 1, 44100},
        {F::f32, true, 6, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c));
        const AudioFormat format{c.sampleFormat, c.interleaved, c.channels, c.rate};
        ContributionAudioConverter converter;
        const int chunk = static_cast<int>(c.rate / 100);
        std::vector<std::int16_t> out;
        for (int i = 0; i < 100; ++i) {
            auto result = converter.convert(tone(format, chunk, i * chunk));
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result->builtConverter, i == 0) << "one resampler per input format";
            EXPECT_FALSE(result->passedThrough);
            ASSERT_EQ(result->pcm.size(), static_cast<std::size_t>(result->frames) * 4);
            const auto s = samples(result->pcm);
            out.insert(out.end(), s.begin(), s.end());
        }
        const std::size_t frames = out.size() / 2;
        EXPECT_GE(frames, 48000u - 64) << "resampler delay only";
        EXPECT_LE(frames, 48000u);
        // Skip the filter's run-in; compare left and right and measure level and crossings.
        double sum = 0;
        int crossings = 0;
        const std::size_t from = 480;
        for (std::size_t i = from; i < frames; ++i) {
            const int l = out[2 * i];
            const int r = out[2 * i + 1];
            EXPECT_NEAR(l, r, 2) << "frame " << i;
            if (std::abs(l - r) > 2) break;
            sum += double(l) * l;
            if (i > from && ((out[2 * (i - 1)] < 0) != (l < 0))) ++crossings;
        }
        const double rms = std::sqrt(sum / double(frames - from)) / 32768.0;
        const double expected = 0.5 / std::sqrt(2.0); // a downmix of more channels keeps the level
        EXPECT_GT(rms, expected * 0.6) << "not silent";
        EXPECT_LT(rms, expected * 1.5);
        const double seconds = double(frames - from) / 48000.0;
        EXPECT_NEAR(crossings / seconds, 2000.0, 40.0);
    }
}

TEST(ContributionAudioConverterTest, TargetFormatPassesThroughByteForByte)
{
    ContributionAudioConverter converter;
    const PCMBuffer in = tone({SampleFormat::s16, true, 2, 48000}, 480);
    auto result = converter.convert(in);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->passedThrough);
    EXPECT_EQ(result->frames, 480);
    EXPECT_EQ(result->pcm, in.data);
    EXPECT_FALSE(converter.converterInputFormat().has_value()) << "no resampler touched";
}

TEST(ContributionAudioConverterTest, AFormatChangeBuildsANewResamplerAndResetForgetsIt)
{
    ContributionAudioConverter converter;
    const AudioFormat a{SampleFormat::f32, true, 2, 48000};
    const AudioFormat b{SampleFormat::s16, true, 2, 44100};
    EXPECT_TRUE(converter.convert(tone(a, 480))->builtConverter);
    EXPECT_FALSE(converter.convert(tone(a, 480))->builtConverter);
    EXPECT_TRUE(converter.convert(tone(b, 441))->builtConverter);
    EXPECT_EQ(converter.converterInputFormat(), b);
    converter.reset();
    EXPECT_FALSE(converter.converterInputFormat().has_value());
    EXPECT_TRUE(converter.convert(tone(b, 441))->builtConverter);
}

// Capture input is outside data: a frame count larger than the bytes, or a format without
// channels or with an absurd rate, is refused instead of read past the end.
TEST(ContributionAudioConverterTest, MalformedBuffersAreRefused)
{
    ContributionAudioConverter converter;
    PCMBuffer shortBuffer = tone({SampleFormat::f32, false, 2, 48000}, 480);
    shortBuffer.frameCount = 960;
    EXPECT_FALSE(converter.convert(shortBuffer).ok());
    PCMBuffer shortTarget = tone({SampleFormat::s16, true, 2, 48000}, 480);
    shortTarget.data.resize(100);
    EXPECT_FALSE(converter.convert(shortTarget).ok());
    PCMBuffer noChannels = tone({SampleFormat::s16, true, 2, 48000}, 10);
    noChannels.format.channels = 0;
    EXPECT_FALSE(converter.convert(noChannels).ok());
    PCMBuffer badRate = tone({SampleFormat::s16, true, 2, 48000}, 10);
    badRate.format.sampleRate = 0;
    EXPECT_FALSE(converter.convert(badRate).ok());
    PCMBuffer empty = PCMBuffer::make({SampleFormat::f32, true, 2, 48000}, 0);
    auto none = converter.convert(empty);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->frames, 0);
}

} // namespace
} // namespace velmora
