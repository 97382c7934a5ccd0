// The stream recorder on the viewing road: ffmpeg publishes into the relay stand-in on
// loopback, the player receives, and every compressed sample and Opus packet it hands on goes
// to the recorder, as the viewer screen wires them. ffprobe and ffmpeg read the parts.
#include "Velmora/media/SRTContribution.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/recording/StreamRecorder.h"

#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

namespace velmora {
namespace {

using namespace test;

struct PublishCase {
    const char* name;
    std::vector<std::vector<std::string>> segments; // video encoder arguments per segment, played in turn
    std::vector<std::pair<int, int>> sizes;         // the picture size of each part
    const char* codecName;
};

class StreamRecorderIntegration : public ::testing::TestWithParam<PublishCase> {};

// A published stream gives the series of parts its formats call for, each an ordinary movie
// that starts on a key frame, holds the stream's own codec and AAC sound, and decodes whole.
TEST_P(StreamRecorderIntegration, RecordsWhatFfmpegPublishes)
{
    if (!ChildProcess::available("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    const auto& c = GetParam();
    TemporaryDirectory dir;
    // The segments, encoded beforehand and played back to back in real time.
    std::ofstream list(dir / "list.txt");
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        const auto file = dir / ("segment" + std::to_string(i) + ".ts");
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                         "testsrc=size=" + std::to_string(c.sizes[i].first) + "x" +
                                             std::to_string(c.sizes[i].second) + ":rate=30:duration=3",
                                         "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3"};
        args.insert(args.end(), c.segments[i].begin(), c.segments[i].end());
        for (const char* a : {"-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2", "-f", "mpegts"})
            args.emplace_back(a);
        args.push_back(file.string());
        ASSERT_EQ(runProcess(args, 120).exitCode, 0) << "segment " << i;
        list << "file '" << file.string() << "'\n";
    }
    list.close();

    auto started = SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started.value());
    const std::string target = "srt://127.0.0.1:" + std::to_string(relay->srtPort()) +
                               "?streamid=publish:kivo-camera/rec1/live&latency=120000&pkt_size=1316";
    ChildProcess publisher({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "concat", "-safe", "0", "-i",
                            (dir / "list.txt").string(), "-c", "copy", "-f", "mpegts", target});
    ASSERT_TRUE(waitUntil([&] { return relay->pathsList().find("rec1") != std::string::npos; }, std::chrono::seconds(20)));

    MainQueue::drain();
    UserDefaults settings(dir / "defaults.json");
    ASSERT_TRUE(settings.set("recordFolder", (dir / "records").string()));
    std::vector<std::vector<std::filesystem::path>> selections;
    auto recorder = StreamRecorder::create({MovieWriter::libavFactory(), &settings, {},
                                            [&](const auto& parts) { selections.push_back(parts); },
                                            [] { return std::chrono::system_clock::now(); }});
    auto player = SRTPlayer::create("127.0.0.1", relay->srtPort(), SRTPlayer::readStreamIDs("rec1"), 120000,
                                    [](const std::vector<std::int16_t>&, int) {});
    std::weak_ptr<StreamRecorder> weak = recorder;
    player->setOnSampleBuffer([](const SampleBufferRef&) {});
    player->onCompressedVideo = [weak](const SampleBufferRef& s) {
        if (auto r = weak.lock()) r->appendVideo(s);
    };
    player->onAudioPacket = [weak](std::span<const std::uint8_t> p, std::int64_t pts) {
        if (auto r = weak.lock()) r->appendAudio(p, pts);
    };
    recorder->start("rec1");
    player->start();
    // Until the publisher has played everything.
    EXPECT_TRUE(waitUntil([&] { return !publisher.running(); }, std::chrono::seconds(60)));
    player->stop();
    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    relay->stop();

    ASSERT_EQ(selections.size(), 1u);
    const auto& parts = selections[0];
    ASSERT_EQ(parts.size(), c.sizes.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        SCOPED_TRACE(parts[p].filename().string());
        EXPECT_EQ(parts[p].parent_path(), dir / "records");
        const auto probe = probeMovie(parts[p]);
        const auto video = streamsOf(probe, "video");
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].value("codec_name", ""), c.codecName);
        EXPECT_EQ(video[0].value("width", 0), c.sizes[p].first);
        EXPECT_EQ(video[0].value("height", 0), c.sizes[p].second);
        const auto frames = packetsOf(probe, video[0].value("index", 0));
        ASSERT_GT(frames.size(), 15u);
        EXPECT_EQ(frames.front().value("flags", "").substr(0, 1), "K");
        const auto sound = streamsOf(probe, "audio");
        ASSERT_EQ(sound.size(), 1u);
        EXPECT_EQ(sound[0].value("codec_name", ""), "aac");
        EXPECT_TRUE(decodesWhole(parts[p]));
    }
    if (parts.size() > 1) {
        EXPECT_NE(parts[1].filename().string().find(" part 2.mov"), std::string::npos);
    }
}

// A flash and a beep of the same instant, published by ffmpeg (H.264 and Opus in MPEG-TS) into
// the relay stand-in, received by the player and recorded, line up in the recorded part within
// one video frame: the Opus decoder's pre-skip and the AAC encoder's priming are both accounted for.
TEST(StreamRecorderLipSync, FlashAndBeepPublishedTogetherLineUpInThePart)
{
    if (!ChildProcess::available("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    TemporaryDirectory dir;
    const auto source = dir / "flash-beep.ts";
    ASSERT_EQ(runProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "color=c=0x101010:size=320x240:rate=30:duration=4,"
                          "drawbox=c=white:t=fill:enable='between(t,2,2.09)'",
                          "-f", "lavfi", "-i", "aevalsrc=exprs='if(between(t,2,2.3),0.9*sin(2*PI*1000*t),0)':s=48000:d=4",
                          "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "15",
                          "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2", "-f", "mpegts", source.string()},
                         120)
                  .exitCode,
              0);

    auto started = SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started.value());
    const std::string target = "srt://127.0.0.1:" + std::to_string(relay->srtPort()) +
                               "?streamid=publish:kivo-camera/sync1/live&latency=120000&pkt_size=1316";
    MainQueue::drain();
    UserDefaults settings(dir / "defaults.json");
    ASSERT_TRUE(settings.set("recordFolder", (dir / "records").string()));
    std::vector<std::vector<std::filesystem::path>> selections;
    auto recorder = StreamRecorder::create({MovieWriter::libavFactory(), &settings, {},
                                            [&](const auto& parts) { selections.push_back(parts); },
                                            [] { return std::chrono::system_clock::now(); }});
    std::weak_ptr<StreamRecorder> weak = recorder;
    // The player reads once the publisher is on the relay; the recorder is armed before it.
    recorder->start("sync1");
    ChildProcess publisher({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", source.string(), "-c", "copy",
                            "-f", "mpegts", target});
    ASSERT_TRUE(waitUntil([&] { return relay->pathsList().find("sync1") != std::string::npos; }, std::chrono::seconds(20)));
    auto player = SRTPlayer::create("127.0.0.1", relay->srtPort(), SRTPlayer::readStreamIDs("sync1"), 120000,
                                    [](const std::vector<std::int16_t>&, int) {});
    player->setOnSampleBuffer([](const SampleBufferRef&) {});
    player->onCompressedVideo = [weak](const SampleBufferRef& s) {
        if (auto r = weak.lock()) r->appendVideo(s);
    };
    player->onAudioPacket = [weak](std::span<const std::uint8_t> p, std::int64_t pts) {
        if (auto r = weak.lock()) r->appendAudio(p, pts);
    };
    player->start();
    EXPECT_TRUE(waitUntil([&] { return !publisher.running(); }, std::chrono::seconds(60)));
    player->stop();
    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    relay->stop();

    ASSERT_EQ(selections.size(), 1u);
    ASSERT_EQ(selections[0].size(), 1u);
    const auto onsets = measureOnsets(selections[0][0]);
    ASSERT_TRUE(onsets.video.has_value()) << "the flash was not recorded";
    ASSERT_TRUE(onsets.audio.has_value()) << "the beep was not recorded";
    std::printf("flash at %.4f s, beep at %.4f s of the part\n", *onsets.video, *onsets.audio);
    EXPECT_NEAR(*onsets.audio, *onsets.video, 1.0 / 30);
}

// The whole road: a flash and a beep of one capture instant go through our own contribution
// (encoders, muxer, sender) into the relay stand-in, our player receives them and the recorder
// writes them; in the part they line up within one video frame.
TEST(StreamRecorderLipSync, FlashAndBeepSentThroughOurContributionLineUpInThePart)
{
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    TemporaryDirectory dir;
    auto started = SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started.value());
    MainQueue::drain();
    UserDefaults settings(dir / "defaults.json");
    ASSERT_TRUE(settings.set("recordFolder", (dir / "records").string()));
    std::vector<std::vector<std::filesystem::path>> selections;
    auto recorder = StreamRecorder::create({MovieWriter::libavFactory(), &settings, {},
                                            [&](const auto& parts) { selections.push_back(parts); },
                                            [] { return std::chrono::system_clock::now(); }});
    std::weak_ptr<StreamRecorder> weak = recorder;
    recorder->start("sync2");

    const auto preset = StreamingQualityPreset::mobile;
    SRTContribution::Environment environment;
    environment.dropsLatePictures = false; // every picture counts here, however loaded the machine
    auto contribution = SRTContribution::make(environment);
    ASSERT_TRUE(contribution
                    ->start(test::presetConfig(preset, "127.0.0.1", relay->srtPort(), "kivo-camera/sync2/live",
                                               SRTAudioCodec::opus),
                            CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)
                    .ok());
    std::atomic<int> pictures{0};
    auto player = SRTPlayer::create("127.0.0.1", relay->srtPort(), SRTPlayer::readStreamIDs("sync2"), 120000,
                                    [](const std::vector<std::int16_t>&, int) {});
    player->setOnSampleBuffer([](const SampleBufferRef&) {});
    player->onCompressedVideo = [weak, &pictures](const SampleBufferRef& s) {
        ++pictures;
        if (auto r = weak.lock()) r->appendVideo(s);
    };
    player->onAudioPacket = [weak](std::span<const std::uint8_t> p, std::int64_t pts) {
        if (auto r = weak.lock()) r->appendAudio(p, pts);
    };
    player->start();

    // Four seconds at 30 fps, paced as a camera delivers: dark pictures with three bright ones
    // from 2.0 s, silence with a 1 kHz beep from 2.0 s, both on one capture clock.
    const int fps = 30, w = width(preset), h = height(preset);
    const auto startTime = std::chrono::steady_clock::now();
    for (int f = 0; f < 4 * fps; ++f) {
        std::this_thread::sleep_until(startTime + std::chrono::microseconds(f * 1'000'000LL / fps));
        contribution->appendVideo(SampleBuffer::makeImage(flatPicture(w, h, f >= 2 * fps && f < 2 * fps + 3 ? 235 : 16),
                                                          {MediaTime(1, fps), MediaTime(f, fps), MediaTime::invalid()}));
        for (int a = f * 100 / fps; a < (f + 1) * 100 / fps; ++a) {
            PCMBuffer pcm = PCMBuffer::make({SampleFormat::f32, false, 2, 48000}, 480);
            for (int c = 0; c < 2; ++c) {
                auto* samples = reinterpret_cast<float*>(pcm.plane(c));
                for (int i = 0; i < 480; ++i) {
                    const double t = (a * 480 + i) / 48000.0;
                    samples[i] = t >= 2.0 && t < 2.3 ? float(0.9 * std::sin(2 * std::numbers::pi * 1000 * t)) : 0.0f;
                }
            }
            contribution->appendAudio(SampleBuffer::makeAudio(std::move(pcm), {MediaTime(480, 48000), MediaTime(a * 480, 48000),
                                                                               MediaTime::invalid()}),
                                      false);
        }
    }
    // The flash and the beep are in once the pictures of 3 s have come through.
    EXPECT_TRUE(waitUntil([&] { return pictures.load() >= 3 * fps; }, std::chrono::seconds(30)));
    contribution->stop();
    player->stop();
    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    relay->stop();

    ASSERT_EQ(selections.size(), 1u);
    ASSERT_EQ(selections[0].size(), 1u);
    const auto onsets = measureOnsets(selections[0][0]);
    ASSERT_TRUE(onsets.video.has_value()) << "the flash was not recorded";
    ASSERT_TRUE(onsets.audio.has_value()) << "the beep was not recorded";
    std::printf("flash at %.4f s, beep at %.4f s of the part\n", *onsets.video, *onsets.audio);
    EXPECT_NEAR(*onsets.audio, *onsets.video, 1.0 / 30);
}

const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency"};
const std::vector<std::string> hevc = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"};

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamRecorderIntegration,
    ::testing::Values(PublishCase{"H264", {h264}, {{320, 240}}, "h264"},
                      PublishCase{"Hevc", {hevc}, {{320, 240}}, "hevc"},
                      PublishCase{"FormatChange", {h264, h264}, {{320, 240}, {256, 144}}, "h264"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace velmora
