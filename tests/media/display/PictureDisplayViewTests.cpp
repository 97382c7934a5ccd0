#include "Velmora/media/display/PictureDisplayView.h"

#include "tests/media/display/OffscreenApplication.h"
#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const QColor black(0, 0, 0);
const QColor red(255, 0, 0);
const QColor green(0, 255, 0);

// BT.709 video-range red and green.
SampleBufferRef redPicture(int width, int height)
{
    return SampleBuffer::makeImage(
        test::solidPicture(width, height, PixelFormat::nv12VideoRange, 63, 102, 240, {{}, {}, YCbCrMatrix::bt709}), {});
}

SampleBufferRef greenPicture(int width, int height, PixelFormat format)
{
    return SampleBuffer::makeImage(
        test::solidPicture(width, height, format, 173, 42, 26, {{}, {}, YCbCrMatrix::bt709}), {});
}

class DisplayView : public testing::Test {
protected:
    void SetUp() override { view.resize(160, 120); }
    bool application = (test::ensureApplication(), true); // before any widget
    PictureDisplayView view;
};

TEST_F(DisplayView, BlackUntilThePictureArrives)
{
    const auto image = test::render(view);
    test::expectPixel(image, 80, 60, black, "empty view");
}

// A 16:9 picture in a 4:3 view.
TEST_F(DisplayView, FitsThePictureByGravity)
{
    struct Check {
        int x, y;
        QColor colour;
    };
    struct Case {
        VideoGravity gravity;
        std::vector<Check> checks;
    } cases[] = {
        // Fitted: 160x90 at y 15, black bars above and below.
        {VideoGravity::resizeAspect, {{80, 60, red}, {80, 5, black}, {80, 114, black}, {1, 16, red}, {158, 103, red}}},
        // Filled: 213x120, cropped left and right, no bars.
        {VideoGravity::resizeAspectFill, {{80, 60, red}, {80, 1, red}, {1, 118, red}, {158, 1, red}}},
        {VideoGravity::resize, {{80, 60, red}, {0, 0, red}, {159, 119, red}}},
    };
    view.enqueue(redPicture(320, 180));
    for (const auto& c : cases) {
        view.setVideoGravity(c.gravity);
        const auto image = test::render(view);
        for (const auto& check : c.checks)
            test::expectPixel(image, check.x, check.y, check.colour, "gravity " + std::to_string(int(c.gravity)));
    }
}

// A resize redraws at the new bounds at once; a new picture size and format redraws with the
// new shape.
TEST_F(DisplayView, FollowsViewSizeAndPictureChanges)
{
    view.enqueue(redPicture(320, 180));
    view.resize(200, 100); // 2:1: the 16:9 picture is 178 wide, bars left and right
    auto image = test::render(view);
    ASSERT_EQ(image.width(), 200);
    test::expectPixel(image, 100, 50, red, "centre after resize");
    test::expectPixel(image, 3, 50, black, "left bar after resize");
    test::expectPixel(image, 196, 50, black, "right bar after resize");

    view.enqueue(greenPicture(64, 64, PixelFormat::p010VideoRange)); // square: 100x100 at x 50
    image = test::render(view);
    test::expectPixel(image, 100, 50, green, "square centre");
    test::expectPixel(image, 52, 50, green, "square left edge");
    test::expectPixel(image, 45, 50, black, "left of square");
    test::expectPixel(image, 155, 50, black, "right of square");
}

TEST_F(DisplayView, FirstFrameFiresOnceAndFailuresAreFlushed)
{
    int firstFrames = 0;
    view.onFirstFrame = [&] { ++firstFrames; };

    // A first sample that fails the layer is not a first frame.
    auto format = std::make_shared<VideoFormatDescription>();
    auto broken = SampleBuffer::makeCompressed({0, 0, 0, 99, 0x65}, format, {});
    view.enqueue(broken);
    EXPECT_EQ(view.displayLayer().status(), SampleBufferDisplayLayer::Status::failed);
    EXPECT_EQ(firstFrames, 0);
    EXPECT_FALSE(view.hasReceivedFirstFrame());

    // The next sample flushes the failure and is shown.
    view.enqueue(redPicture(320, 180));
    EXPECT_EQ(firstFrames, 1);
    EXPECT_TRUE(view.hasReceivedFirstFrame());
    test::expectPixel(test::render(view), 80, 60, red, "after the flush");

    // A later failure and recovery do not fire it again.
    view.enqueue(broken);
    view.enqueue(greenPicture(320, 180, PixelFormat::nv12VideoRange));
    view.enqueue(greenPicture(320, 180, PixelFormat::nv12VideoRange));
    EXPECT_EQ(firstFrames, 1);
    test::expectPixel(test::render(view), 80, 60, green, "after the second flush");
}

} // namespace
} // namespace velmora
