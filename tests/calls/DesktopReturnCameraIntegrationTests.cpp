// The desktop's return camera over a private PipeWire with a synthetic camera (NV12 at
// 1280 x 720, 30 or 15 frames per second): it asks for 15 frames per second and delivers
// 640 x 640 I420 frames at that rate of stream time.
#include "Velmora/calls/DesktopReturnCamera.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

namespace velmora {
namespace {

TEST(DesktopReturnCameraIntegration, TheDefaultCameraArrivesAs640SquareAt15)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    auto devices = test::publishSyntheticDevices({"--camera", "velmora-cam-return:Velmora Return Camera:front"});
    ASSERT_TRUE(devices) << "the synthetic camera was not published";
    auto provider = PipeWireCaptureProvider::connect();
    ASSERT_TRUE(provider.ok()) << provider.error().message;
    ASSERT_TRUE(test::waitUntil([&] { return !(*provider)->allDevices(CaptureMediaType::video).empty(); },
                                std::chrono::seconds(30)));

    std::mutex mutex;
    std::vector<RoomVideoFrame> frames;
    {
        DesktopReturnCamera camera(*provider);
        ASSERT_TRUE(camera
                        .start([&](const RoomVideoFrame& frame) {
                            std::lock_guard lock(mutex);
                            frames.push_back(frame);
                        })
                        .ok());
        ASSERT_TRUE(test::waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return frames.size() >= 30;
            },
            std::chrono::seconds(60)));
        camera.stop();
    }
    devices->stop(SIGTERM);

    std::lock_guard lock(mutex);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.width, 640);
        ASSERT_EQ(frame.height, 640);
        ASSERT_EQ(frame.i420.size(), 640u * 640u * 3 / 2);
    }
    // 15 frames per second of stream time: no two frames closer than 1/15 s (the camera's 30
    // would put them 1/30 s apart). A loaded machine may lose frames, never add them.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].timestampMicros - frames[i - 1].timestampMicros, 1000000 / 15 - 2000) << "frame " << i;
}

} // namespace
} // namespace velmora
