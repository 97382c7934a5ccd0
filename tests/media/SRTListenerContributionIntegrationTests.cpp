// The LAN listener contribution: one encoded stream served to several callers at once, checked
// with srt-live-transmit and ffmpeg as the callers and ffprobe on what each received; its
// sound path; and start/stop loops.
#include "Velmora/media/SRTListenerContribution.h"
#include "base/DispatchQueue.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace velmora {
namespace {

using test::ChildProcess;
using test::LogCapture;
using test::waitUntil;

PixelBufferRef picture(int index)
{
    auto image = PixelBuffer::create(1280, 720, PixelFormat::nv12VideoRange);
    for (int p = 0; p < 2; ++p) {
        const auto& plane = image->plane(p);
        for (int row = 0; row < plane.height; ++row)
            std::memset(plane.data + row * plane.stride, p == 0 ? (row + index * 3) & 0xFF : 128,
                        static_cast<std::size_t>(plane.width) * (p == 0 ? 1 : 2));
    }
    return image;
}

SampleBufferRef sound(const AudioFormat& format, int frames, std::int64_t index)
{
    PCMBuffer pcm = PCMBuffer::make(format, frames);
    for (std::size_t i = 0; i < pcm.data.size(); ++i) pcm.data[i] = static_cast<std::uint8_t>((i * 13) & 0x3F);
    SampleTiming timing;
    timing.presentationTimeStamp = MediaTime(index * frames, static_cast<std::int32_t>(format.sampleRate));
    return SampleBuffer::makeAudio(std::move(pcm), timing);
}

SRTListenerContribution::Configuration lanConfiguration()
{
    SRTListenerContribution::Configuration c;
    c.port = 0;
    c.latencyMicros = 120000;
    c.video = TransportProfile::Video::make(Size{1280, 720}, 30, TransportProfile::VideoCodec::h264, 2'000'000);
    c.audioCodec = SRTAudioCodec::opus;
    return c;
}

// The sizes of the video packets ffprobe finds in `file` (a caller that rewrites times, as
// ffmpeg does, keeps the sizes).
std::multiset<int> videoPacketSizes(const std::string& file)
{
    const auto out = test::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 " +
                                      test::shellQuote(file));
    std::multiset<int> sizes;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) sizes.insert(std::stoi(line));
    return sizes;
}

// The presentation times (seconds) of one stream's packets ffprobe finds in `file`, in order.
std::vector<double> packetTimes(const std::string& file, const char* stream)
{
    const auto out = test::runCommand(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries packet=pts_time -of csv=p=0 " + test::shellQuote(file));
    std::vector<double> times;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
    return times;
}

std::string codecs(const std::string& file)
{
    return test::runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + test::shellQuote(file) +
                            " | grep . | sort -u | tr '\\n' ' '")
        .output;
}

TEST(SRTListenerContributionTest, AnIdleContributionDropsEverythingQuietly)
{
    LogCapture logs;
    SRTListenerContribution contribution;
    int rates = 0;
    contribution.setOnKbpsUpdate([&](int) { ++rates; });
    EXPECT_EQ(contribution.clientCount(), 0);
    EXPECT_EQ(contribution.port(), 0);
    contribution.appendVideo(picture(0), MediaTime(0, 30));
    contribution.appendAudio(sound({SampleFormat::s16, true, 2, 48000}, 480, 0), false);
    contribution.stop();
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(rates, 0);
}

// Two callers of different kinds at once: both receive a playable stream with both tracks,
// and the video packets each received are the same encoded pictures. The pictures come
// faster than real time, so every one is encoded however late (no live-source drops).
TEST(SRTListenerContributionTest, TwoCallersAtOnceReceiveTheSameEncodedStream)
{
    for (const char* peer : {"srt-live-transmit", "ffmpeg", "ffprobe"})
        if (!test::haveProgram(peer)) GTEST_SKIP() << peer << " is not installed (scripts/install-deps)";
    test::TemporaryDirectory folder;
    SRTListenerContribution contribution;
    auto configuration = lanConfiguration();
    configuration.dropsLatePictures = false;
    ASSERT_TRUE(contribution.start(configuration).ok());
    const std::string port = std::to_string(contribution.port());
    ASSERT_NE(port, "0");

    const std::string transmitFile = (folder / "transmit.ts").string();
    const std::string ffmpegFile = (folder / "ffmpeg.ts").string();
    ChildProcess::Options toFile;
    toFile.stdoutPath = transmitFile;
    ChildProcess transmit({"srt-live-transmit", "srt://127.0.0.1:" + port + "?latency=120", "file://con"}, toFile);
    ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-i", "srt://127.0.0.1:" + port + "?mode=caller",
                         "-c", "copy", "-f", "mpegts", "-y", ffmpegFile});
    ASSERT_TRUE(waitUntil([&] { return contribution.clientCount() == 2; }, std::chrono::seconds(30)))
        << "both callers connected";

    // Two seconds of media, then more: the chain holds its last few pictures until newer
    // media pushes them out (the muxer interleaves the tracks, messages leave seven packets
    // at a time, a reader sees a packet whole once the next one starts), so media keeps
    // coming until srt-live-transmit has written the first two seconds, however long that
    // takes on a busy machine. Both callers are handed each message in the same send;
    // ffmpeg holds its output back while it studies the input and writes it all at the end.
    constexpr int pictures = 60;
    int fed = 0;
    const auto feed = [&] {
        contribution.appendVideo(picture(fed), MediaTime(fed, 30));
        for (int a = fed * 100 / 30; a < (fed + 1) * 100 / 30; ++a)
            contribution.appendAudio(sound({SampleFormat::f32, false, 2, 48000}, 480, a), false);
        ++fed;
    };
    while (fed < pictures) feed();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t written = 0;
    while ((written = videoPacketSizes(transmitFile).size()) < pictures && std::chrono::steady_clock::now() < deadline)
        feed();
    EXPECT_GE(written, static_cast<std::size_t>(pictures)) << "srt-live-transmit did not receive the first two seconds";
    contribution.stop();
    if (!ffmpeg.wait(std::chrono::seconds(30))) ffmpeg.stop(SIGINT, std::chrono::seconds(30));
    transmit.stop(SIGINT, std::chrono::seconds(30));

    for (const char* name : {"transmit.ts", "ffmpeg.ts"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(codecs((folder / name).string()), "h264 opus ");
    }
    const auto a = videoPacketSizes(transmitFile);
    const auto b = videoPacketSizes(ffmpegFile);
    EXPECT_GE(a.size(), static_cast<std::size_t>(pictures));
    EXPECT_GE(b.size(), static_cast<std::size_t>(pictures));
    std::vector<int> common;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    const std::size_t shared = common.size();
    EXPECT_GE(shared, std::min(a.size(), b.size()) - 2) << "the same pictures, encoded once";
}

// A viewer gets the stream up to the stop: every picture handed in, the last one at its own
// time, and the sound to its end. A viewer's end holds each message for its latency and
// forgets what it holds when the listener closes, and the last message of a stream is rarely
// full. Times are compared on the received video's own clock: every picture is encoded (a LAN
// stream drops none at its start), picture i at i/30 s, sound buffer a at a/100 s.
TEST(SRTListenerContributionTest, AViewerGetsEverythingHandedInUpToTheStop)
{
    for (const char* program : {"srt-live-transmit", "ffprobe"})
        if (!test::haveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
    test::TemporaryDirectory folder;
    SRTListenerContribution contribution;
    auto configuration = lanConfiguration();
    configuration.dropsLatePictures = false;
    ASSERT_TRUE(contribution.start(configuration).ok());
    const std::string file = (folder / "viewer.ts").string();
    ChildProcess::Options toFile;
    toFile.stdoutPath = file;
    ChildProcess viewer({"srt-live-transmit", "-a:no", "srt://127.0.0.1:" + std::to_string(contribution.port()) +
                                                             "?latency=120",
                         "file://con"},
                        toFile);
    ASSERT_TRUE(waitUntil([&] { return contribution.clientCount() == 1; }, std::chrono::seconds(30)));

    constexpr int pictures = 60;
    constexpr int sounds = pictures * 100 / 30; // 10 ms each, as long as the pictures
    for (int i = 0; i < pictures; ++i) {
        contribution.appendVideo(picture(i), MediaTime(i, 30));
        for (int a = i * 100 / 30; a < (i + 1) * 100 / 30; ++a)
            contribution.appendAudio(sound({SampleFormat::f32, false, 2, 48000}, 480, a), false);
    }
    // Most of the stream on its way first, so that the stop leaves its tail, not a burst of
    // queued pictures, to send (whether it got there in time or not, the checks are the same).
    waitUntil([&] { return videoPacketSizes(file).size() + 10 >= pictures; }, std::chrono::seconds(60));
    contribution.stop();
    ASSERT_TRUE(viewer.wait(std::chrono::seconds(60)).has_value()) << "srt-live-transmit did not end";

    const auto video = packetTimes(file, "v:0");
    const auto audio = packetTimes(file, "a:0");
    ASSERT_EQ(video.size(), static_cast<std::size_t>(pictures)) << "every picture";
    ASSERT_FALSE(audio.empty());
    const double origin = video.front();
    EXPECT_NEAR(*std::max_element(video.begin(), video.end()), origin + (pictures - 1) / 30.0, 0.0015)
        << "the last picture";
    // The last sound packet starts within one Opus frame (20 ms) and the encoder's look-ahead
    // (6.5 ms) of the sound's end.
    EXPECT_GE(audio.back(), origin + sounds / 100.0 - 0.0265) << "the sound's end";
}

// Sound in the target form passes through; other forms are converted, the converter built
// once per input format; and a stopped contribution builds afresh on its next start.
TEST(SRTListenerContributionTest, SoundIsConvertedWithOneConverterPerInputFormat)
{
    LogCapture logs;
    SRTListenerContribution contribution;
    ASSERT_TRUE(contribution.start(lanConfiguration()).ok());
    contribution.appendAudio(sound({SampleFormat::s16, true, 2, 48000}, 480, 0), false);
    EXPECT_EQ(logs.count("[SRTListenerContribution] audio converter"), 0) << "pass-through";
    EXPECT_EQ(logs.count("[SRTListenerContribution] first audio sample sr=48000.0 ch=2 samples=480"), 1);
    contribution.appendAudio(sound({SampleFormat::s24, true, 1, 44100}, 441, 1), false);
    contribution.appendAudio(sound({SampleFormat::s24, true, 1, 44100}, 441, 2), true);
    EXPECT_EQ(logs.count("[SRTListenerContribution] audio converter in sr=44100.0 ch=1"), 1);
    contribution.stop();
    EXPECT_EQ(logs.count("[SRTListenerContribution] stopped"), 1);
    contribution.stop();
    EXPECT_EQ(logs.count("[SRTListenerContribution] stopped"), 1);
}

TEST(SRTListenerContributionTest, StartStopLoopsCloseEveryPortAndThread)
{
    // The process's queue starter comes with its first queue and stays: it is no contribution's.
    { DispatchQueue first("io.velmora.test.first"); }
    const int threadsBefore = test::threadCount();
    for (int i = 0; i < 10; ++i) {
        SRTListenerContribution contribution;
        ASSERT_TRUE(contribution.start(lanConfiguration()).ok());
        contribution.appendVideo(picture(i), MediaTime(i, 30));
        contribution.appendAudio(sound({SampleFormat::f32, true, 2, 44100}, 441, i), false);
        contribution.stop();
    }
    EXPECT_TRUE(waitUntil([&] { return test::threadCount() <= threadsBefore + 2; }))
        << "threads left: " << test::threadCount() - threadsBefore;
}

} // namespace
} // namespace velmora
