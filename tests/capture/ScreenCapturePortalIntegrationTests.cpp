// The app's screen capture on a Wayland desktop: the desktop portal's chooser and a PipeWire
// stream, with xdg-desktop-portal itself on a private bus and a stand-in chooser that
// publishes a real PipeWire video node (left half red, right half blue, 320x240).
#include "Velmora/capture/ScreenCapture.h"

#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/platform/portal/screencast/PortalScreenCaptureBackend.h"
#include "Velmora/platform/portal/screencast/PortalScreenContentSharingPicker.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestPattern.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::bt709;

TEST(ScreenCaptureOnThePortal, ChosenScreenStreamsUntilTheDesktopEndsTheSession)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    test::PrivateDesktopPortal portal(pipewire, "none", true);
    if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();
    ASSERT_EQ(portal.failure(), "");

    test::TemporaryDirectory dir;
    UserDefaults defaults(dir / "defaults.json");
    ScreenHDR::save(ScreenHDR::hlg, defaults); // asked for, but the portal's streams are SDR
    PortalScreenCaptureBackend backend;
    PortalScreenContentSharingPicker picker(backend);
    auto capture = ScreenCapture::create(backend, picker, Clock::system(), defaults);
    std::mutex mutex; // guards the two below
    SampleBufferRef last;
    int afterStop = 0;
    bool stopped = false;
    capture->setOnVideo([&](const SampleBufferRef& s) {
        std::lock_guard lock(mutex);
        if (stopped) ++afterStop;
        last = s;
    });

    ASSERT_TRUE(portal.screenCastCommand("answer monitor BGRx"));
    capture->presentPicker(StreamingQualityPreset::mobile);
    ASSERT_TRUE(MainQueue::runUntil([&] { return capture->ready(); }, 20s)) << capture->error().value_or("not ready");
    EXPECT_FALSE(capture->hdr());
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(last);
        const auto& picture = *last->imageBuffer();
        EXPECT_EQ(picture.format(), PixelFormat::nv12VideoRange);
        EXPECT_EQ(picture.width(), 1280);
        EXPECT_EQ(picture.height(), 720);
        // Inside the picture whether it is stretched or letterboxed to 16:9.
        const auto luma = [&](int x, int y) { return int(picture.plane(0).data[picture.plane(0).stride * y + x]); };
        EXPECT_NEAR(luma(400, 360), bt709(200, 40, 10).y, 3);
        EXPECT_NEAR(luma(900, 360), bt709(10, 40, 200).y, 3);
    }

    // The user stops sharing from the desktop.
    ASSERT_TRUE(portal.screenCastCommand("close"));
    ASSERT_TRUE(MainQueue::runUntil([&] { return capture->error().has_value(); }, 30s));
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    EXPECT_EQ(capture->error(), "Screen sharing stopped: The session was closed by the desktop.");
    EXPECT_FALSE(capture->ready());
    EXPECT_FALSE(capture->hasStream());
    // A full round through the portal later, nothing more has come.
    ASSERT_TRUE(portal.screenCastCommand("answer cancel"));
    capture->presentPicker(StreamingQualityPreset::mobile);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !capture->awaitingSelection(); }, 20s));
    EXPECT_FALSE(capture->error().has_value());
    EXPECT_FALSE(capture->hasStream());
    capture.reset();
    MainQueue::drain();
    std::lock_guard lock(mutex);
    EXPECT_EQ(afterStop, 0);
}

} // namespace
} // namespace velmora
