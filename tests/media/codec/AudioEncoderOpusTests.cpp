#include "Velmora/media/codec/AudioEncoderOpus.h"

#include "tests/support/AudioEncoderHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaFiles.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>


namespace velmora {
namespace {

using test::Bytes;

using test::PacketCollector;


// Packet times follow the sample count from the first frame that arrives into an empty
// buffer; later frames' own times, off the count by capture jitter, do not move them while
// PCM stays buffered. Each packet's sound trails its chunk by libopus's lookahead (312
// frames, 585 ticks), so it is stamped that much earlier.
TEST(AudioEncoderOpus, TimesFollowTheSampleCount)
{
    struct Case {
        int frameSize;
        int frames;
        bool jitteredLaterTimes; // later frames carry times 30 ms off the count, either way
        std::vector<std::int64_t> expected; // 90 kHz
    };
    const std::int64_t t0 = 90000 - 585; // first frame at 1 s
    const std::vector<Case> cases = {
        // One packet per frame; each frame empties the buffer and brings its own time. The
        // flush adds the silent chunk that carries the tail out of libopus.
        {480, 3, false, {t0, t0 + 900, t0 + 1800, t0 + 2700}},
        // 1024 frames: two packets per frame, 64 and then 128 frames left over, which the
        // flush sends padded, then the silent chunk.
        {1024, 2, true, {t0, t0 + 900, t0 + 1800, t0 + 2700, t0 + 3600, t0 + 4500}},
        // 100-frame pieces: the first packet comes with the fifth piece, at the first piece's
        // time; the flush sends the 40 frames left padded, then the silent chunk.
        {100, 10, true, {t0, t0 + 900, t0 + 1800, t0 + 2700}},
    };
    for (const Case& c : cases) {
        PacketCollector out;
        auto encoder = test::makeCollectingEncoder<AudioEncoderOpus>(out);
    ASSERT_NE(encoder, nullptr);
        const auto pcm = test::stereoSine(c.frameSize, 440, 8000);
        for (int i = 0; i < c.frames; ++i) {
            const int jitter = i == 0 || !c.jitteredLaterTimes ? 0 : (i % 2 ? 1440 : -1440);
            const MediaTime pts(48000 + i * c.frameSize + jitter, 48000);
            encoder->encode(test::audioFrame(pcm, pts));
        }
        encoder->flush();
        std::vector<std::int64_t> times;
        for (const auto& p : out.packets) times.push_back(p.pts);
        EXPECT_EQ(times, c.expected) << "frame size " << c.frameSize;
        for (const auto& p : out.packets) {
            EXPECT_GE(p.data.size(), 1u);
            EXPECT_LE(p.data.size(), 1000u);
        }
    }
}

// A buffer drained to empty takes the next frame's own time: a jump in incoming times shows.
TEST(AudioEncoderOpus, EmptiedBufferTakesTheNextFramesTime)
{
    PacketCollector out;
    auto encoder = test::makeCollectingEncoder<AudioEncoderOpus>(out);
    ASSERT_NE(encoder, nullptr);
    const auto pcm = test::stereoSine(480, 440, 8000);
    encoder->encode(test::audioFrame(pcm, MediaTime(1, 1)));
    encoder->encode(test::audioFrame(pcm, MediaTime(5, 1)));
    // An invalid time arriving into an empty buffer gives its sound pts 0.
    encoder->encode(test::audioFrame(pcm, MediaTime::invalid()));
    encoder->flush();
    ASSERT_EQ(out.packets.size(), 4u); // the last one the flush's silent chunk
    // Each packet's sound begins a lookahead (312 frames, 585 ticks) before its chunk: the
    // second packet's opens with the first chunk's last 312 frames.
    EXPECT_EQ(out.packets[0].pts, 90000 - 585);
    EXPECT_EQ(out.packets[1].pts, 90000 + 900 - 585);
    EXPECT_EQ(out.packets[2].pts, 450000 + 900 - 585);
    EXPECT_EQ(out.packets[3].pts, 0);
}

TEST(AudioEncoderOpus, LogsCadenceOnceAndRefusesUnsupportedRate)
{
    test::LogCapture logs;
    {
        PacketCollector out;
        auto encoder = test::makeCollectingEncoder<AudioEncoderOpus>(out);
    ASSERT_NE(encoder, nullptr);
        const auto pcm = test::stereoSine(960, 440, 8000);
        encoder->encode(test::audioFrame(pcm, MediaTime(3, 1)));
        encoder->flush();
    }
    EXPECT_TRUE(logs.contains("OPUS cadence=10ms frameSamples=480 rawPTS=269415"));
    EXPECT_EQ(logs.count("OPUS cadence="), 1);

    auto refused = AudioEncoderOpus::create(2, 128000, 44100.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (Error{"io.velmora.transport", -1, "Opus encoder init failed (-1)"}));
}

// After flush() the encoder is inert; releasing it drops queued frames and no packet
// arrives once the destructor has returned.
TEST(AudioEncoderOpus, FlushAndReleaseStopEverything)
{
    PacketCollector out;
    auto encoder = test::makeCollectingEncoder<AudioEncoderOpus>(out);
    ASSERT_NE(encoder, nullptr);
    const auto pcm = test::stereoSine(1000, 440, 8000);
    encoder->encode(test::audioFrame(pcm, MediaTime(0, 1)));
    encoder->flush(); // 1000 frames: two packets, the last 40 frames padded, a silent chunk
    EXPECT_EQ(out.packets.size(), 4u);
    encoder->encode(test::audioFrame(pcm, MediaTime(1, 1)));
    encoder->flush();
    EXPECT_EQ(out.packets.size(), 4u);

    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> released{false};
        std::atomic<bool> lateCallback{false};
        auto e = AudioEncoderOpus::create(2, 128000, 48000.0);
        ASSERT_TRUE(e.ok());
        (*e)->onPacket = [&](const AudioEncoderPacket&) {
            if (released) lateCallback = true;
        };
        for (int i = 0; i < 50; ++i) (*e)->encode(test::audioFrame(pcm, MediaTime(i, 1)));
        e->reset();
        released = true;
        EXPECT_FALSE(lateCallback);
    }
}

// ffmpeg decodes our packets (in an Ogg file) back to the sound we fed in.
TEST(AudioEncoderOpus, FfmpegDecodesOurPackets)
{
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    PacketCollector out;
    auto encoder = test::makeCollectingEncoder<AudioEncoderOpus>(out);
    ASSERT_NE(encoder, nullptr);
    const auto pcm = test::stereoSweep(48000, 8000);
    for (std::size_t off = 0; off < pcm.size(); off += 2048) {
        std::vector<std::int16_t> piece(pcm.begin() + long(off), pcm.begin() + long(std::min(pcm.size(), off + 2048)));
        encoder->encode(test::audioFrame(piece, MediaTime(0, 1)));
    }
    encoder->flush();
    ASSERT_EQ(out.packets.size(), 101u); // and the silent chunk that carries the tail out
    std::vector<Bytes> packets;
    for (const auto& p : out.packets) packets.push_back(p.data);

    test::TemporaryDirectory dir;
    ASSERT_TRUE(test::writeOggOpus(dir / "ours.ogg", packets, 480, 2));
    const auto decoded =
        test::runProcess({"ffmpeg", "-v", "error", "-i", (dir / "ours.ogg").string(), "-f", "s16le", "-ac", "2", "-ar",
                          "48000", "-"});
    ASSERT_EQ(decoded.exitCode, 0);
    const auto samples = test::toSamples(decoded.out);
    const auto match = test::bestAlignedSnr(pcm, samples, 2, 4800, 38400, 960);
    EXPECT_GT(match.snrDb, 20.0) << "shift " << match.shift;
}

} // namespace
} // namespace velmora
