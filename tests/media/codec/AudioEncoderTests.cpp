#include "Velmora/media/codec/AudioEncoder.h"
#include "Velmora/media/codec/AudioEncoderAAC.h"
#include "Velmora/media/codec/AudioEncoderOpus.h"

#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "tests/support/AudioEncoderHarness.h"
#include "tests/support/MediaFiles.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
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

// Sound and picture of one moment play together: a player plays each audio packet at its
// PTS, so a packet must carry the time of the first sample it decodes to, whatever the codec
// adds in front (AAC's priming and held-back chunk, Opus's lookahead). A sweep handed in from
// 10.0526 s goes through our muxer behind a picture stamped 10 s (the first packet, the
// codec's priming, comes before the sweep but after the picture); ffmpeg decodes the stream,
// and where each stretch of the sweep plays, against the picture, is where it was handed in.
TEST(AudioEncoder, FfmpegPlaysTheSoundAtTheTimeItWasHandedIn)
{
    if (!test::haveProgram("ffmpeg") || !test::haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    ::setenv("VELMORA_VERBOSE_LOGS", "0", 1); // no debug capture of the muxer's stream
    struct Case {
        std::string name;
        std::function<std::unique_ptr<AudioEncoder>(PacketCollector&)> make;
        TransportProfile::AudioCodec codec;
    };
    const std::vector<Case> cases = {
        {"AAC", test::makeCollectingEncoder<AudioEncoderAAC>, TransportProfile::AudioCodec::aac},
        {"Opus", test::makeCollectingEncoder<AudioEncoderOpus>, TransportProfile::AudioCodec::opus},
    };
    constexpr std::int64_t pictureTicks = 900000; // 10 s
    constexpr std::int64_t firstSample = 482523;  // 10.0526 s at 48 kHz: off every frame boundary
    constexpr int frames = 48000;
    const auto pcm = test::stereoSweep(frames, 8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketCollector out;
        auto encoder = c.make(out);
        ASSERT_NE(encoder, nullptr);
        for (int off = 0; off < frames; off += 1000) { // pieces that fit neither codec's frames
            const std::vector<std::int16_t> piece(pcm.begin() + 2 * off, pcm.begin() + 2 * (off + 1000));
            encoder->encode(test::audioFrame(piece, MediaTime(firstSample + off, 48000)));
        }
        encoder->flush();

        TransportProfile profile;
        profile.audio.codec = c.codec;
        profile.audio.bitrate = 128000;
        auto muxer = MPEGTSMuxer::make(profile);
        std::vector<unsigned char> stream;
        const auto collect = [&stream](const MPEGTSMuxer::Packet& p) {
            stream.insert(stream.end(), p.data.begin(), p.data.end());
        };
        muxer->setPacketHandler(collect);
        // An access unit delimiter stands for the picture: only its time matters here.
        muxer->appendVideo(CompressedVideoFrame{{0, 0, 0, 1, 0x09, 0x10}, pictureTicks, true, VideoCodecType::h264});
        for (const auto& packet : out.packets) muxer->appendAudio(packet);
        muxer->setPacketHandler(collect); // runs after everything queued before it
        muxer->stop();
        test::TemporaryDirectory dir;
        const std::string ts = (dir / "ours.ts").string();
        test::writeFile(ts, stream);

        // The picture's time and the decoded sound's, as ffmpeg reads the stream.
        const auto picture = test::runProcess(
            {"ffprobe", "-v", "fatal", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", ts});
        ASSERT_EQ(picture.exitCode, 0);
        ASSERT_FALSE(picture.out.empty());
        const std::int64_t picturePts = std::atoll(picture.out.c_str());
        const auto decodedFrames = test::runProcess({"ffprobe", "-v", "fatal", "-select_streams", "a", "-show_entries",
                                                     "frame=pts,nb_samples", "-of", "csv=p=0", ts});
        ASSERT_EQ(decodedFrames.exitCode, 0);
        std::vector<std::pair<std::int64_t, std::int64_t>> timeline; // (pts, samples) of each decoded frame
        std::istringstream lines(decodedFrames.out);
        std::int64_t pts = 0, samples = 0;
        char comma = 0;
        while (lines >> pts >> comma >> samples) timeline.emplace_back(pts, samples);
        ASSERT_FALSE(timeline.empty()) << decodedFrames.out;
        const auto decoded =
            test::runProcess({"ffmpeg", "-v", "fatal", "-i", ts, "-map", "0:a", "-f", "s16le", "-ac", "2", "-"});
        ASSERT_EQ(decoded.exitCode, 0);
        const auto sound = test::toSamples(decoded.out);

        // Where a stretch of the sweep plays, in 48 kHz frames after the picture, against
        // where it was handed in; a stretch near the start and one near the end.
        for (const std::int64_t start : {std::int64_t(2400), std::int64_t(33600)}) {
            // A sweep matches itself at one shift only: elsewhere it scores below 0 dB.
            const auto match = test::bestAlignedSnr(pcm, sound, 2, start, 9600, 2400);
            ASSERT_GT(match.snrDb, 15.0) << "at frame " << start;
            std::int64_t index = start + match.shift; // in the decoded sound
            double played = -1;
            for (const auto& [framePts, frameSamples] : timeline) {
                if (index < frameSamples) {
                    played = double(framePts - picturePts) * 48000 / 90000 + double(index);
                    break;
                }
                index -= frameSamples;
            }
            const double handedIn = double(firstSample + start) - double(pictureTicks) * 48000 / 90000;
            // One 90 kHz tick of rounding is about half a frame.
            EXPECT_NEAR(played, handedIn, 1.0) << "frames late, at frame " << start << ": " << played - handedIn;
        }
    }
}

} // namespace
} // namespace velmora
