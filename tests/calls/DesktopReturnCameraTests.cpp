// The desktop's return camera against a scripted camera: it opens the smallest format of at
// least 640 x 480 at 15 frames per second, and turns each picture's centred square, mirrored,
// into a 640 x 640 I420 frame, scaled in the background class; nothing arrives after stop(),
// and no camera is the talkback "audio unavailable" error.
#include "Velmora/calls/DesktopReturnCamera.h"
#include "Velmora/calls/TalkbackError.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/ThreadPriority.h"
#include "mediatypes/SampleBuffer.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;

// A 1280 x 720 NV12 picture: luma 16 outside the centred 720 x 720 square; inside it, 60 in the
// square's left half and 200 in its right half. Chroma is neutral.
SampleBufferRef picture(std::int64_t n)
{
    auto image = PixelBuffer::create(1280, 720, PixelFormat::nv12VideoRange);
    const auto& y = image->plane(0);
    for (int row = 0; row < 720; ++row) {
        for (int column = 0; column < 1280; ++column) {
            std::uint8_t value = 16;
            if (column >= 280 && column < 1000) value = column < 640 ? 60 : 200;
            y.data[std::size_t(row) * y.stride + std::size_t(column)] = value;
        }
    }
    const auto& uv = image->plane(1);
    for (int row = 0; row < 360; ++row) std::fill_n(uv.data + std::size_t(row) * uv.stride, 1280, std::uint8_t(128));
    return SampleBuffer::makeImage(image, {MediaTime{1, 15}, MediaTime{n, 15}, MediaTime::invalid()});
}

struct Received {
    std::mutex mutex;
    std::vector<RoomVideoFrame> frames;
    std::vector<ThreadPriority> classes; // each frame's thread's, as it was handed on
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST(DesktopReturnCamera, OpensTheSmallestVGAFormatAt15AndSendsTheMirroredCentreSquare)
{
    auto provider = std::make_shared<FakeCaptureDeviceProvider>();
    provider->discovered = {FakeCaptureDeviceProvider::camera(
        "cam", "Camera", CaptureDevicePosition::front, CaptureDeviceType::builtInWideAngleCamera,
        {FakeCaptureDeviceProvider::format(320, 240, {{1, 30}}), FakeCaptureDeviceProvider::format(1920, 1080, {{1, 30}}),
         FakeCaptureDeviceProvider::format(1280, 720, {{1, 30}})})};
    DesktopReturnCamera camera(provider);
    Received received;
    ASSERT_TRUE(camera.start([&](const RoomVideoFrame& frame) {
                          std::lock_guard lock(received.mutex);
                          received.frames.push_back(frame);
                          received.classes.push_back(currentThreadPriority());
                      })
                    .ok());
    ASSERT_TRUE(camera.session());
    ASSERT_TRUE(test::waitUntil([&] { return !provider->openStreams().empty(); }));
    const auto opens = provider->videoOpens();
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().format.width, 1280);
    EXPECT_EQ(opens.back().format.height, 720);
    EXPECT_EQ(opens.back().frameDuration, MediaTime(1, 15));

    for (std::int64_t n = 0; n < 3; ++n) provider->push("cam", picture(n));
    ASSERT_TRUE(test::waitUntil([&] { return received.size() == 3; }));
    camera.stop();
    provider->push("cam", picture(3));

    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.frames.size(), 3u) << "nothing after stop()";
    // Scaled as media work that yields to the GUI thread on a busy machine; the caller's own
    // thread keeps its class.
    for (ThreadPriority priority : received.classes) EXPECT_EQ(priority, ThreadPriority::background);
    EXPECT_EQ(currentThreadPriority(), ThreadPriority::normal);
    const auto& frame = received.frames[2];
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 640);
    ASSERT_EQ(frame.i420.size(), 640u * 640u * 3 / 2);
    EXPECT_EQ(frame.timestampMicros, 2 * 1000000 / 15);
    // Mirrored: the square's bright right half is on the left. The dark border is cut away.
    auto luma = [&](int x, int y) { return int(frame.i420[std::size_t(y) * 640 + std::size_t(x)]); };
    for (int y : {0, 320, 639}) {
        EXPECT_NEAR(luma(2, y), 200, 3);
        EXPECT_NEAR(luma(300, y), 200, 3);
        EXPECT_NEAR(luma(340, y), 60, 3);
        EXPECT_NEAR(luma(637, y), 60, 3);
    }
    EXPECT_EQ(frame.i420[640 * 640], 128);
    EXPECT_EQ(frame.i420.back(), 128);
}

TEST(DesktopReturnCamera, NoCameraIsAudioUnavailable)
{
    DesktopReturnCamera camera(std::make_shared<FakeCaptureDeviceProvider>());
    const auto started = camera.start([](const RoomVideoFrame&) {});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), makeError(TalkbackError::audioUnavailable));
    EXPECT_FALSE(camera.session());
}

} // namespace
} // namespace velmora
