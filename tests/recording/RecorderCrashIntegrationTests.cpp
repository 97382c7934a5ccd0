// Each recorder in a child process killed with SIGKILL in the middle of a take: what is on disk
// afterwards is read by ffprobe and decoded whole by ffmpeg up to the recorder's last completed
// movie fragment (every 2 s for the camera recorder, every 10 s for the stream recorder).
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "Velmora/recording/LocalVideoRecorder.h"
#include "Velmora/recording/StreamRecorder.h"
#include "base/UserDefaults.h"
#include "tests/recording/RecorderFixtures.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr int crashFps = 30;

struct CrashCase {
    const char* name;
    bool stream;        // the stream recorder, else the camera recorder
    int frames;         // handed in before the kill, at 30 per second
    int framesReadable; // what the completed fragments hold
};

// The camera recorder, fed pictures and sound as a camera delivers them, then killed.
[[noreturn]] void recordCameraAndDie(const std::filesystem::path& folder, int frames)
{
    auto recorder = LocalVideoRecorder::create(test::cameraConfiguration(folder, "crash", crashFps),
                                               {LibavCompressionSession::factory(""), MovieWriter::libavFactory()});
    if (!recorder->prepare(CaptureVideoOrientation::landscapeLeft)) _exit(3);
    test::feedCamera(*recorder, test::beepTrack(std::int64_t(48000) * frames / crashFps, -1), 0, frames, crashFps);
    raise(SIGKILL);
    _exit(4);
}

// The stream recorder, fed an H.264 stream with Opus sound as the player hands it on, then killed.
[[noreturn]] void recordStreamAndDie(const std::filesystem::path& folder, const std::vector<SampleBufferRef>& samples,
                                     const std::vector<std::vector<std::uint8_t>>& packets)
{
    UserDefaults settings(folder / "defaults.json");
    settings.set("recordFolder", (folder / "parts").string());
    auto recorder = StreamRecorder::create({MovieWriter::libavFactory(), &settings, {}, {}, {}});
    recorder->start("crash");
    std::size_t audio = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        for (; audio < packets.size() && audio * 900 <= i * 3000; ++audio) recorder->appendAudio(packets[audio], std::int64_t(audio) * 900);
        recorder->appendVideo(samples[i], std::int64_t(i) * 3000);
        recorder->drain();
    }
    raise(SIGKILL);
    _exit(4);
}

class RecorderCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RecorderCrash, KillNineLeavesTheCompletedFragmentsReadable)
{
    if (!test::haveProgram("ffprobe") || !test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
    const auto& c = GetParam();
    test::TemporaryDirectory dir;
    // Made before the fork: the child only records.
    std::vector<SampleBufferRef> samples;
    std::vector<std::vector<std::uint8_t>> packets;
    if (c.stream) {
        samples = test::encodeSamples(VideoCodecType::h264, 160, 120, c.frames, crashFps);
        ASSERT_EQ(samples.size(), std::size_t(c.frames));
        packets = test::opusPackets(test::beepTrack(std::int64_t(48000) * c.frames / crashFps, -1));
        ASSERT_FALSE(packets.empty());
    }

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (c.stream) recordStreamAndDie(dir.path(), samples, packets);
        recordCameraAndDie(dir / "camera", c.frames);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recording child ended otherwise: " << status;

    std::vector<std::filesystem::path> movies;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        const auto extension = entry.path().extension();
        if (extension == ".mp4" || extension == ".mov") movies.push_back(entry.path());
    }
    ASSERT_EQ(movies.size(), 1u) << "one part, one movie";
    const auto probe = test::probeMovie(movies[0]);
    const auto video = test::streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u) << "unreadable after the kill";
    EXPECT_EQ(test::packetsOf(probe, video[0].value("index", 0)).size(), std::size_t(c.framesReadable));
    const auto audio = test::streamsOf(probe, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_NEAR(double(test::packetsOf(probe, audio[0].value("index", 1)).size()) * 1024 / 48000,
                c.framesReadable / double(crashFps), 0.1);
    EXPECT_TRUE(test::decodesWhole(movies[0]));
}

INSTANTIATE_TEST_SUITE_P(Recorders, RecorderCrash,
                         ::testing::Values(CrashCase{"CameraEvery2s", false, 165, 120},
                                           CrashCase{"StreamEvery10s", true, 345, 300}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace velmora
