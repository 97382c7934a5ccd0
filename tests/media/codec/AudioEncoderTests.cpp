#include "Velmora/media/codec/AudioEncoder.h"
#include "Velmora/media/codec/AudioEncoderAAC.h"
#include "Velmora/media/codec/AudioEncoderOpus.h"

#include "tests/support/AudioEncoderHarness.h"
#include "tests/support/MediaFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora {
namespace {

using test::PacketCollector;

// At stop the stream ends with the last sample handed in: a partial last codec frame goes out
// padded with silence and the codec gives up what it holds back, instead of both being dropped.
TEST(AudioEncoder, FlushSendsTheLastSamplesHandedIn)
{
    struct Case {
        std::string name;
        std::function<std::unique_ptr<AudioEncoder>(PacketCollector&)> make;
        int frameSamples;
        int samples; // handed in, in 1000-frame pieces
    };
    const std::vector<Case> cases = {
        {"AAC, partial last frame", test::makeCollectingEncoder<AudioEncoderAAC>, AudioEncoderAAC::frameSamples, 10000},
        {"AAC, whole last frame", test::makeCollectingEncoder<AudioEncoderAAC>, AudioEncoderAAC::frameSamples, 10240},
        {"Opus, partial last frame", test::makeCollectingEncoder<AudioEncoderOpus>, AudioEncoderOpus::frameSamples,
         4700},
        {"Opus, whole last frame", test::makeCollectingEncoder<AudioEncoderOpus>, AudioEncoderOpus::frameSamples, 4800},
    };
    const std::int64_t start = 90000; // the first sample at 1 s, in 90 kHz ticks
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketCollector out;
        auto encoder = c.make(out);
        ASSERT_NE(encoder, nullptr);
        const auto pcm = test::stereoSine(c.samples, 440, 8000);
        for (int off = 0; off < c.samples; off += 1000) {
            const int n = std::min(1000, c.samples - off);
            encoder->encode(test::audioFrame(std::vector<std::int16_t>(pcm.begin() + 2 * off, pcm.begin() + 2 * (off + n)),
                                             MediaTime(48000 + off, 48000)));
        }
        testing::internal::CaptureStderr();
        encoder->flush();
        const std::string codecWarnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(codecWarnings.find("left in the queue"), std::string::npos) << codecWarnings;

        ASSERT_FALSE(out.packets.empty());
        const std::int64_t frameTicks = std::int64_t(c.frameSamples) * 90000 / 48000;
        const std::int64_t lastSampleEnd = start + std::int64_t(c.samples) * 90000 / 48000;
        EXPECT_GE(out.packets.back().pts + frameTicks, lastSampleEnd);
        // One packet per slot, with nothing skipped on the way to the end.
        for (std::size_t i = 1; i < out.packets.size(); ++i)
            EXPECT_EQ(out.packets[i].pts - out.packets[i - 1].pts, frameTicks) << i;
    }
}

} // namespace
} // namespace velmora
