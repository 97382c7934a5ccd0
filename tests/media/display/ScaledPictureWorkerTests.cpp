#include "Velmora/media/display/ScaledPictureWorker.h"

#include "base/ThreadPriority.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace velmora {
namespace {

// The view's pictures are scaled on a thread that yields to the GUI thread (the background
// class), for pictures up to 1080p's area and above it (with slice threads of its own); the
// view's thread, which asks, keeps its own class.
TEST(ScaledPictureWorker, ScalesOnAThreadThatYieldsToTheGUI)
{
    std::mutex mutex; // guards seen
    std::vector<std::pair<int, ThreadPriority>> seen; // a picture's width, the class it was scaled in
    ScaledPictureWorker worker(
        [&](std::shared_ptr<const ScaledPictureWorker::Picture> picture) {
            std::lock_guard lock(mutex);
            seen.push_back({picture->width, currentThreadPriority()});
        },
        PixelBufferScaler::Options{PixelBufferScaler::Filter::bilinear, 2});
    const int widths[] = {640, 2560};
    std::uint64_t number = 0;
    for (const int width : widths) {
        const int height = width * 9 / 16;
        worker.request({PixelBuffer::create(width, height, PixelFormat::nv12VideoRange), width, height, ++number, 1});
        ASSERT_TRUE(test::waitUntil([&] {
            std::lock_guard lock(mutex);
            return seen.size() == number;
        }));
    }
    std::lock_guard lock(mutex);
    for (const auto& [width, priority] : seen) EXPECT_EQ(priority, ThreadPriority::background) << width;
    EXPECT_EQ(currentThreadPriority(), ThreadPriority::normal);
}

} // namespace
} // namespace velmora
