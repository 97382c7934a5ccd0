#include "Velmora/media/codec/AudioEncoderAAC.h"

#include "tests/support/AudioEncoderHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaFiles.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>


namespace velmora {
namespace {

using test::PacketCollector;


TEST(AudioEncoderAAC, AdtsHeaderAndFrequencyIndex)
{
    const std::vector<std::uint8_t> payload(371, 0xAB);
    const auto frame = AudioEncoderAAC::adtsFrame(payload, 48000.0, 2);
    ASSERT_EQ(frame.size(), 378u);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 7),
              (std::vector<std::uint8_t>{0xFF, 0xF9, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 7, frame.end()), payload);

    const std::vector<std::pair<double, int>> rates = {{96000, 0}, {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4},
                                                       {32000, 5}, {24000, 6}, {22050, 7}, {16000, 8}, {12000, 9},
                                                       {11025, 10}, {8000, 11}, {7350, 12}, {50000, 3}, {44100.9, 4}};
    for (const auto& [rate, index] : rates) EXPECT_EQ(AudioEncoderAAC::samplingFrequencyIndex(rate), index) << rate;
}

// Times follow the sample count. The chunk the codec holds back before its first packet
// uses up its slot and every packet carries the sound of two chunks before its own, so the
// first one, the codec's priming, is stamped a chunk before the first frame.
TEST(AudioEncoderAAC, PacketTimesKeepTheirSlots)
{
    test::LogCapture logs;
    PacketCollector out;
    auto encoder = test::makeCollectingEncoder<AudioEncoderAAC>(out);
    ASSERT_NE(encoder, nullptr);
    const auto pcm = test::stereoSine(480, 440, 8000);
    for (int i = 0; i < 20; ++i) encoder->encode(test::audioFrame(pcm, MediaTime(48000 + i * 480, 48000)));
    encoder->flush();
    // 9600 frames: 9 chunks (1 held back by the codec) and the last 384 frames padded to a
    // tenth; the codec gives up the two it still holds at the flush.
    ASSERT_EQ(out.packets.size(), 11u);
    for (std::size_t i = 0; i < out.packets.size(); ++i) {
        EXPECT_EQ(out.packets[i].pts, 90000 + (std::int64_t(i) - 1) * 1920) << i;
        EXPECT_EQ(out.packets[i].data[0], 0xFF);
        EXPECT_EQ(out.packets[i].data.size(), std::size_t(((out.packets[i].data[3] & 3) << 11) |
                                                          (out.packets[i].data[4] << 3) | (out.packets[i].data[5] >> 5)));
    }
    EXPECT_TRUE(logs.contains("[AudioEncoderAAC] Actual output: 48000.0Hz, 2ch, framesPerPacket=1024"));
    EXPECT_TRUE(logs.contains("[AudioEncoderAAC] Initialized: 48000Hz, 2ch, 128kbps"));
    EXPECT_TRUE(logs.contains("[AudioEncoderAAC] cadence=21.3ms frameSamples=1024 rawPTS=88080"));

    // flush() left the encoder inert.
    encoder->encode(test::audioFrame(test::stereoSine(4096, 440, 8000), MediaTime(0, 1)));
    encoder->flush();
    EXPECT_EQ(out.packets.size(), 11u);
}

TEST(AudioEncoderAAC, UnsupportedRateFailsWithTransportError)
{
    auto refused = AudioEncoderAAC::create(2, 128000, 1234.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain, "io.velmora.transport");
    EXPECT_LT(refused.error().code, 0);
    EXPECT_EQ(refused.error().message, "AAC encoder init failed (" + std::to_string(refused.error().code) + ")");
}

// ffmpeg decodes our ADTS stream back to the input sound; every chunk is encoded once, so
// no stretch of sound repeats (a repeated chunk would shift everything after it).
TEST(AudioEncoderAAC, FfmpegDecodesOurAdtsStream)
{
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    PacketCollector out;
    auto encoder = test::makeCollectingEncoder<AudioEncoderAAC>(out);
    ASSERT_NE(encoder, nullptr);
    const auto pcm = test::stereoSweep(96000, 8000);
    for (std::size_t off = 0; off < pcm.size(); off += 1000)
        encoder->encode(test::audioFrame(
            std::vector<std::int16_t>(pcm.begin() + long(off), pcm.begin() + long(std::min(pcm.size(), off + 1000))),
            MediaTime(0, 1)));
    encoder->flush();
    std::vector<unsigned char> stream;
    for (const auto& p : out.packets) stream.insert(stream.end(), p.data.begin(), p.data.end());
    test::TemporaryDirectory dir;
    test::writeFile(dir / "ours.aac", stream);
    const auto decoded = test::runProcess(
        {"ffmpeg", "-v", "error", "-f", "aac", "-i", (dir / "ours.aac").string(), "-f", "s16le", "-ac", "2", "-"});
    ASSERT_EQ(decoded.exitCode, 0);
    const auto samples = test::toSamples(decoded.out);
    ASSERT_GE(samples.size(), std::size_t(90000 * 2));
    // Early and late windows line up with the same shift: nothing was repeated in between.
    const auto early = test::bestAlignedSnr(pcm, samples, 2, 4800, 9600, 3000);
    const auto late = test::bestAlignedSnr(pcm, samples, 2, 72000, 9600, 3000);
    EXPECT_GT(early.snrDb, 20.0);
    EXPECT_GT(late.snrDb, 20.0);
    EXPECT_EQ(early.shift, late.shift);
    // The sweep's last 768 frames fill no whole codec frame: they are in the sound too, where
    // the rest of it put them.
    const auto last = test::bestAlignedSnr(pcm, samples, 2, 96000 - 768, 768, 3000);
    EXPECT_GT(last.snrDb, 20.0);
    EXPECT_EQ(last.shift, early.shift);
}

} // namespace
} // namespace velmora
