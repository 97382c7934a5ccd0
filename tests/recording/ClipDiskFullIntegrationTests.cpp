// The camera recorder on a disk that fills up mid-recording (a tmpfs of a few MB, filled by
// another file after the first movie fragment): the recording stops on its own, says why in
// the user's words, and what reached the disk is reported as the clip, readable.
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "Velmora/recording/LocalVideoRecorder.h"
#include "base/MainQueue.h"
#include "tests/recording/RecorderFixtures.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr int fps = 30;

// A tmpfs of `megabytes` mounted over a private folder for the test's scope.
class SmallDisk {
public:
    explicit SmallDisk(int megabytes)
    {
        const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Writes a filler file until the disk refuses more.
    void fill() const
    {
        const int fd = ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<char> block(64 * 1024, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
        for (std::size_t size = 4096; fd >= 0 && size >= 1; size /= 2)
            while (::write(fd, block.data(), size) > 0) {}
        if (fd >= 0) ::close(fd);
    }

private:
    test::TemporaryDirectory dir_;
    bool mounted_ = false;
    std::string why_;
};

TEST(ClipDiskFull, AFullDiskStopsTheRecordingAndKeepsWhatWasRecorded)
{
    if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    SmallDisk disk(8);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.why();
    MainQueue::drain(); // this thread is the main thread

    auto recorder = LocalVideoRecorder::create(test::cameraConfiguration(disk.path() / "clips", "kivo-camera", fps),
                                               {LibavCompressionSession::factory(""), MovieWriter::libavFactory()});
    std::vector<Result<std::filesystem::path>> finishes;
    std::vector<std::string> interruptions;
    recorder->setOnFinish([&](Result<std::filesystem::path> r) { finishes.push_back(std::move(r)); });
    recorder->setOnInterrupted([&](const std::string& why) { interruptions.push_back(why); });
    ASSERT_TRUE(recorder->prepare(CaptureVideoOrientation::landscapeLeft).ok());

    const auto pcm = test::beepTrack(std::int64_t(48000) * 10, -1);
    const auto feed = [&](int from, int to) { test::feedCamera(*recorder, pcm, from, to, fps); };
    feed(0, 75); // the first fragment (2 s) is cut and flushed at frame 60
    ASSERT_EQ(recorder->state(), LocalVideoRecorder::RecorderState::recording);
    disk.fill();
    feed(75, 270); // the next fragment cannot be written
    recorder->drain();
    MainQueue::drain();

    EXPECT_EQ(recorder->state(), LocalVideoRecorder::RecorderState::idle) << "the recording stopped by itself";
    ASSERT_EQ(interruptions.size(), 1u) << "said once";
    EXPECT_EQ(interruptions[0], "Recording stopped: the disk is full. What was recorded until then is kept.");
    ASSERT_EQ(finishes.size(), 1u);
    ASSERT_TRUE(finishes[0].ok()) << "the clip is offered, not dropped: " << finishes[0].error().message;
    const auto probe = test::probeMovie(*finishes[0]);
    const auto video = test::streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u) << "the kept clip is readable";
    EXPECT_GE(test::packetsOf(probe, video[0].value("index", 0)).size(), 60u) << "the flushed fragment is all there";

    // A stop from the user afterwards finds nothing left to end.
    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    EXPECT_EQ(finishes.size(), 1u);
}

} // namespace
} // namespace velmora
