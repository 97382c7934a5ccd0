/*
 * Drives CameraMetrics through its recording calls and checks the text it leaves in one small file
 * per value. In the fixture tests, frames, drops and status changes are recorded first, then
 * flushed, then read back from a temporary folder. The remaining tests build their own instances
 * to check key prefixes, the default folder and a folder that cannot be created.
 */
#include "camera-extension/service/CameraMetrics.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/camera/ReadTextFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace velmora {
namespace {

std::string readFile(const std::filesystem::path& path) { return test::readTextFile(path); }

// The folder is declared before the metrics because members are built in order and destroyed in
// reverse: its path exists when the metrics take it, and it outlives them.
class MetricsTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder;
    CameraMetrics metrics{"bridge", folder.path()};

    std::string value(const std::string& name)
    {
        // Flushing first makes the file reflect what was recorded up to this call.
        metrics.flush();
        return readFile(folder.path() / ("bridge_" + name));
    }
};

TEST_F(MetricsTest, AStartWritesZerosAndWaiting)
{
    // Recorded before the reset so that the zeros below prove clearing, not just a fresh object.
    metrics.recordFrame(5.0, 7);
    metrics.reset();
    EXPECT_EQ(value("frames_received"), "0");
    EXPECT_EQ(value("last_frame_number"), "0");
    EXPECT_EQ(value("latency_average_ms"), "0.000000");
    EXPECT_EQ(value("frames_dropped"), "0");
    EXPECT_EQ(value("extension_status"), "waiting");
    metrics.setStatus("sink started clients=1 hasClient=true");
    EXPECT_EQ(value("extension_status"), "sink started clients=1 hasClient=true");
}

TEST_F(MetricsTest, CountsFramesAndReportsEveryThirtieth)
{
    metrics.reset();
    // Stops one past thirty: the count moves on to 31 while the status still names the last
    // multiple of thirty.
    for (int i = 1; i <= 31; ++i) metrics.recordFrame(1.0, 100 + i);
    EXPECT_EQ(value("frames_received"), "31");
    EXPECT_EQ(value("extension_status"), "received 30");
    for (int i = 32; i <= 60; ++i) metrics.recordFrame(1.0, 100 + i);
    EXPECT_EQ(value("extension_status"), "received 60");
}

// The old reporter wrote latency 0 and frame number 0 whatever happened.
TEST_F(MetricsTest, LatencyIsTheAverageOfTheLastThirtyAndTheFrameNumberTheProducers)
{
    metrics.reset();
    for (int i = 0; i < 30; ++i) metrics.recordFrame(100.0, i); // pushed out by the next 30
    // Fifteen frames at 2 ms and fifteen at 4 ms give 90 / 30 = 3. Had the earlier 100 ms frames
    // still counted, the result would be 3090 / 60 = 51.5.
    for (int i = 0; i < 30; ++i) metrics.recordFrame(i % 2 ? 4.0 : 2.0, 1000 + i);
    EXPECT_EQ(value("latency_average_ms"), "3.000000");
    EXPECT_EQ(value("last_frame_number"), "1029");
    metrics.recordFrame(std::nullopt, std::nullopt); // a frame without the producer's stamps
    EXPECT_EQ(value("frames_received"), "61");
    EXPECT_EQ(value("last_frame_number"), "1029");
}

TEST_F(MetricsTest, CountsDroppedFramesUntilTheNextStart)
{
    metrics.reset();
    metrics.recordDroppedFrame();
    metrics.recordDroppedFrame();
    EXPECT_EQ(value("frames_dropped"), "2");
    metrics.reset();
    EXPECT_EQ(value("frames_dropped"), "0");
}

// Frames the source could not send are counted for as long as the service runs: a reader
// compares the count before and after it read.
TEST_F(MetricsTest, CountsUnsentFramesAcrossStarts)
{
    // One unsent frame on each side of the reset: a total of 2 shows the reset left this counter
    // alone.
    metrics.recordUnsentFrame();
    metrics.reset();
    metrics.recordUnsentFrame();
    EXPECT_EQ(value("frames_unsent"), "2");
    EXPECT_EQ(value("frames_dropped"), "0");
}

TEST(CameraMetrics, KeysArePrefixedExceptInTheCameraNamespace)
{
    EXPECT_EQ(CameraMetrics("camera", std::filesystem::path("/nonexistent")).key("frames_received"),
              "frames_received");
    EXPECT_EQ(CameraMetrics("bridge", std::filesystem::path("/nonexistent")).key("frames_received"),
              "bridge_frames_received");
}

// The state files used to sit at a fixed name in a shared temporary folder.
TEST(CameraMetrics, StateFilesLiveInThePrivateRuntimeFolder)
{
    test::TemporaryDirectory runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, since setenv may invalidate the pointer getenv returned. The pointer is
    // later only tested for null, to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        CameraMetrics metrics("bridge");
        metrics.reset();
        metrics.flush();
    }
    const auto folder = runtime.path() / "velmora-av" / "io.velmora.av.state";
    EXPECT_EQ(readFile(folder / "bridge_extension_status"), "waiting");
    struct stat info{};
    ASSERT_EQ(::stat((runtime.path() / "velmora-av").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: access for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

TEST(CameraMetrics, AFolderThatCannotBeMadeLeavesTheValuesUnwritten)
{
    test::TemporaryDirectory runtime;
    const auto blocked = runtime.path() / "file";
    // A regular file sits where a parent directory would be needed, so creating the state folder
    // below it must fail.
    std::ofstream(blocked) << "x";
    CameraMetrics metrics("bridge", blocked / "state");
    metrics.reset(); // nothing to assert beyond: no crash, no file
    metrics.flush();
    EXPECT_FALSE(std::filesystem::exists(blocked / "state"));
}

} // namespace
} // namespace velmora
