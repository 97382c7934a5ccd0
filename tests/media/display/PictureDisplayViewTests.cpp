#include "Velmora/media/display/PictureDisplayView.h"

#include "Velmora/media/display/NV12Drawing.h"
#include "Velmora/media/display/NV12Scaler.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"

#include "tests/media/display/OffscreenApplication.h"
#include "tests/media/display/PlanarChromaPicture.h"
#include "tests/media/display/TenBitPicture.h"
#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

#include "base/MainQueue.h"

#include <QDir>

#include <chrono>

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

class DisplayView : public ::testing::Test {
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

// A picture whose every pixel differs from its neighbours, so an exact comparison means something.
SampleBufferRef patternPicture(int width, int height, int seed = 0)
{
    auto picture = test::solidPicture(width, height, PixelFormat::nv12VideoRange, 16, 128, 128,
                                      {{}, {}, YCbCrMatrix::bt709});
    for (int p = 0; p < 2; ++p) {
        const auto& plane = picture->plane(p);
        for (int row = 0; row < plane.height; ++row)
            for (int i = 0; i < plane.width * (p == 0 ? 1 : 2); ++i)
                plane.data[std::size_t(row) * plane.stride + std::size_t(i)] =
                    std::uint8_t(p == 0 ? 16 + (i * 7 + row * 3 + seed) % 220 : 64 + (i * 5 + row * 11 + seed) % 128);
    }
    return SampleBuffer::makeImage(picture, {});
}

const QColor magenta(255, 0, 255);

// Expects `target` (filled magenta before the render) to hold exactly `expected` (B, G, R, X rows)
// where the repainted region meets `picture`, black elsewhere in the region, and magenta outside it.
void expectDrawn(const QImage& target, const QRegion& repainted, const QRect& picture, const std::uint8_t* expected,
                 std::size_t expectedStride, const std::string& name)
{
    int wrong = 0;
    for (int y = 0; y < target.height() && wrong < 5; ++y) {
        for (int x = 0; x < target.width() && wrong < 5; ++x) {
            QRgb want = magenta.rgb();
            if (repainted.contains(QPoint(x, y)) && picture.contains(x, y)) {
                const std::uint8_t* p =
                    expected + std::size_t(y - picture.y()) * expectedStride + std::size_t(x - picture.x()) * 4;
                want = qRgb(p[2], p[1], p[0]);
            } else if (repainted.contains(QPoint(x, y))) {
                want = qRgb(0, 0, 0);
            }
            const QRgb got = target.pixel(x, y);
            if ((got & 0xffffff) != (want & 0xffffff)) {
                ++wrong;
                ADD_FAILURE() << name << " at " << x << "," << y << ": got " << std::hex << (got & 0xffffff)
                              << " want " << (want & 0xffffff);
            }
        }
    }
}

// What a one-thread scaler makes of `sample` at `rect`'s size: the worker's picture must be this.
PixelBufferRef scaledReference(const SampleBufferRef& sample, const VideoRect& rect)
{
    auto expected = PixelBuffer::create(rect.width, rect.height, PixelFormat::bgra);
    NV12Scaler oneThread;
    EXPECT_TRUE(oneThread.scale(*sample->imageBuffer(), expected->plane(0).data, expected->plane(0).stride, rect.width,
                                rect.height));
    return expected;
}

// The view paints only what it is asked to repaint: the bars black, the picture exactly the
// conversion of the decoded picture at its drawn size (also when the rows are converted on
// several threads, and when they are scaled straight into the target), and nothing outside the
// repainted region. The target starts magenta, so a bar left unpainted shows. The scaler writes
// rows in blocks of 32 pixels and puts back what spilled past a row's end, so the table has
// pictures whose width is not whole blocks, with bars on the right and without, odd sizes, and a
// region with a hole over the picture (a child drawn over it), where nothing may be written.
TEST_F(DisplayView, BarsAreBlackAndThePictureExactInTheRepaintedRegion)
{
    struct Case {
        const char* name;
        int viewW, viewH;
        QRect repaint; // empty: the whole view
        QRect hole;    // left out of the repainted region
    } cases[] = {
        {"letterbox", 1280, 960, {}, {}},
        {"pillarbox", 640, 160, {}, {}},
        {"covered", 1280, 720, {}, {}},
        {"part of a bar and of the picture", 1280, 960, {100, 50, 300, 200}, {}},
        {"odd pillarbox", 641, 161, {}, {}},
        {"odd sizes", 333, 251, {}, {}},
        {"whole blocks past the right edge", 1000, 600, {}, {}},
        {"a hole over the picture", 1280, 960, {}, {600, 400, 37, 29}},
        {"a hole over the pillarbox", 640, 160, {}, {300, 60, 20, 20}},
    };
    const auto sample = patternPicture(1920, 1080);
    view.enqueue(sample);
    for (const auto& c : cases) {
        view.resize(c.viewW, c.viewH);
        const auto rect = videoRect(VideoGravity::resizeAspect, 1920, 1080, c.viewW, c.viewH);
        const auto expected = scaledReference(sample, rect);

        QImage target(c.viewW, c.viewH, QImage::Format_RGB32);
        target.fill(magenta);
        const QRegion repainted =
            QRegion(c.repaint.isEmpty() ? QRect(0, 0, c.viewW, c.viewH) : c.repaint) - QRegion(c.hole);
        view.render(&target, repainted.boundingRect().topLeft(), repainted);
        const QString screenshots = QString(VELMORA_BINARY_DIR) + "/tests/media/display/screenshots";
        QDir().mkpath(screenshots);
        target.save(screenshots + "/bars-" + QString(c.name).replace(' ', '-') + ".png");
        const QRect picture(rect.x, rect.y, rect.width, rect.height);
        expectDrawn(target, repainted, picture, expected->plane(0).data, expected->plane(0).stride, c.name);
    }
}

// A picture drawn at its own size is converted once, straight into the target when the whole
// picture is repainted, and through the view's own image otherwise (a part repainted, the same
// picture drawn again): either way exactly NV12Drawing's conversion inside the repainted region,
// black bars, and nothing outside the region touched.
TEST_F(DisplayView, AtItsOwnSizeThePictureIsExactInTheRepaintedRegion)
{
    struct Case {
        const char* name;
        int viewW, viewH;
        QRect repaint; // empty: the whole view
    } cases[] = {
        {"own size covering", 640, 360, {}},
        {"own size with bars", 640, 400, {}},
        {"own size, part repainted", 640, 400, {10, 5, 300, 200}},
        {"own size again, whole", 640, 400, {}}, // the same picture: from the view's image
    };
    const auto sample = patternPicture(640, 360);
    view.enqueue(sample);
    const auto& picture = *sample->imageBuffer();
    std::vector<std::uint8_t> expected(std::size_t(640 * 4 * 360));
    NV12Drawing(picture).convertRows(picture, expected.data(), 640 * 4, 0, 360);
    for (const auto& c : cases) {
        view.resize(c.viewW, c.viewH);
        const auto rect = videoRect(VideoGravity::resizeAspect, 640, 360, c.viewW, c.viewH);
        ASSERT_EQ(rect.width, 640) << c.name;
        QImage target(c.viewW, c.viewH, QImage::Format_RGB32);
        target.fill(magenta);
        const QRect repainted = c.repaint.isEmpty() ? QRect(0, 0, c.viewW, c.viewH) : c.repaint;
        view.render(&target, repainted.topLeft(), QRegion(repainted));
        const QRect drawn(rect.x, rect.y, rect.width, rect.height);
        expectDrawn(target, QRegion(repainted), drawn, expected.data(), 640 * 4, c.name);
    }
}

// A part of a picture at its own size repainted alone (a control drawn over it changed) is
// converted there by itself, straight into the target: exactly NV12Drawing's bytes inside the
// region (odd edges, two rectangles, over a bar and the picture), nothing outside it, and no
// whole picture converted on the side, for each new picture.
TEST_F(DisplayView, AtItsOwnSizeAPartRepaintedAloneIsConvertedAlone)
{
    view.resize(640, 400);
    const auto rect = videoRect(VideoGravity::resizeAspect, 640, 360, 640, 400);
    const QRect drawn(rect.x, rect.y, rect.width, rect.height);
    const QRegion part = QRegion(QRect(11, 7, 301, 123)) + QRegion(QRect(401, 203, 87, 35)) + QRegion(QRect(600, 0, 40, 30));
    for (int n = 0; n < 2; ++n) {
        const auto sample = patternPicture(640, 360, n);
        view.enqueue(sample);
        const auto& picture = *sample->imageBuffer();
        std::vector<std::uint8_t> expected(std::size_t(640 * 4 * 360));
        NV12Drawing(picture).convertRows(picture, expected.data(), 640 * 4, 0, 360);
        QImage target(640, 400, QImage::Format_RGB32);
        target.fill(magenta);
        view.render(&target, part.boundingRect().topLeft(), part);
        expectDrawn(target, part, drawn, expected.data(), 640 * 4, "picture " + std::to_string(n));
    }
    EXPECT_EQ(view.ownSizeConversions(), 0u) << "a part repainted converted the whole picture";
}

bool waitForNewest(const PictureDisplayView& view)
{
    return MainQueue::runUntil([&] { return view.showsNewestPicture(); }, std::chrono::seconds(20));
}

// Renders the view into an image whose pixels the paint may not write itself (not premultiplied,
// as a window on a screen of another format would be): a scaled picture then comes from the worker.
QImage renderUnwritable(PictureDisplayView& view)
{
    QImage target(view.size(), QImage::Format_ARGB32);
    target.fill(magenta);
    view.render(&target);
    return target;
}

// On screen, the paint scales a picture drawn at another size itself, into the window's memory:
// each new picture and each new size is there exactly, at once, with no worker's picture to wait
// for and nothing converted on the side, also for a part repainted alone (a child over the
// picture changed) and for a picture filling the view by its shape (only what shows is scaled).
TEST_F(DisplayView, OnScreenThePaintScalesStraightIntoTheWindow)
{
    view.resize(640, 360);
    view.show();
    const QString screenshots = QString(VELMORA_BINARY_DIR) + "/tests/media/display/screenshots";
    QDir().mkpath(screenshots);
    auto expectExact = [&](const SampleBufferRef& sample, const std::string& name) {
        EXPECT_TRUE(view.showsNewestPicture()) << name << ": waits for a worker's picture";
        const auto rect = videoRect(VideoGravity::resizeAspect, sample->imageBuffer()->width(),
                                    sample->imageBuffer()->height(), view.width(), view.height());
        const auto expected = scaledReference(sample, rect);
        QImage target(view.size(), QImage::Format_RGB32);
        target.fill(magenta);
        view.render(&target);
        expectDrawn(target, QRegion(view.rect()), QRect(rect.x, rect.y, rect.width, rect.height),
                    expected->plane(0).data, expected->plane(0).stride, name);
        return target;
    };
    const auto first = patternPicture(1920, 1080), second = patternPicture(1920, 1080, 50);
    view.enqueue(first);
    expectExact(first, "first picture");
    view.enqueue(second);
    expectExact(second, "second picture");
    view.resize(480, 480);
    expectExact(second, "at a new size").save(screenshots + "/paint-480x480.png");
    view.resize(720, 360); // pillarbox
    expectExact(second, "pillarboxed");
    EXPECT_EQ(view.conversionsOnPaint(), 0u);

    // Filling the view by its shape: only the part that shows is scaled, where it shows.
    view.setVideoGravity(VideoGravity::resizeAspectFill);
    for (const QSize size : {QSize(1001, 680), QSize(333, 500)}) {
        view.resize(size);
        EXPECT_TRUE(view.showsNewestPicture());
        const auto filled = videoRect(VideoGravity::resizeAspectFill, 1920, 1080, size.width(), size.height());
        const QRect visible = QRect(filled.x, filled.y, filled.width, filled.height) & view.rect();
        auto part = PixelBuffer::create(visible.width(), visible.height(), PixelFormat::bgra);
        ASSERT_TRUE(NV12Scaler().scale(*second->imageBuffer(), part->plane(0).data, part->plane(0).stride,
                                       filled.width, filled.height,
                                       {visible.x() - filled.x, visible.y() - filled.y, visible.width(), visible.height()}));
        QImage target(view.size(), QImage::Format_RGB32);
        target.fill(magenta);
        view.render(&target);
        expectDrawn(target, QRegion(view.rect()), view.rect(), part->plane(0).data, part->plane(0).stride,
                    "filling " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
        if (size.width() == 1001) target.save(screenshots + "/paint-fill-1001x680.png");
    }
    EXPECT_EQ(view.conversionsOnPaint(), 0u);
    view.setVideoGravity(VideoGravity::resizeAspect);
    view.resize(720, 360);

    // A part over the picture (two rectangles) repainted twice.
    const auto rect = videoRect(VideoGravity::resizeAspect, 1920, 1080, 720, 360);
    const auto expected = scaledReference(second, rect);
    const QRegion part = QRegion(QRect(100, 50, 200, 120)) + QRegion(QRect(401, 203, 87, 35));
    for (int time = 0; time < 2; ++time) {
        QImage target(view.size(), QImage::Format_RGB32);
        target.fill(magenta);
        view.render(&target, part.boundingRect().topLeft(), part);
        expectDrawn(target, part, QRect(rect.x, rect.y, rect.width, rect.height), expected->plane(0).data,
                    expected->plane(0).stride, "a part repainted, time " + std::to_string(time + 1));
    }
    EXPECT_EQ(view.conversionsOnPaint(), 0u) << "a part repainted is scaled into the window by itself";

    // A decoded picture of ffmpeg's test source, for a screenshot with a natural look.
    if (test::haveFFmpeg()) {
        const auto samples = test::compressedSamples(
            test::ffmpegElementaryStream("-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 1 -c:v libx264 "
                                         "-tune zerolatency -bf 0 -pix_fmt yuv420p -colorspace bt709",
                                         "h264"),
            VideoFormatDescription::Codec::h264);
        ASSERT_EQ(samples.size(), 1u);
        view.resize(1280, 720);
        const auto before = view.displayLayer().imageGeneration();
        view.enqueue(samples[0]);
        ASSERT_NE(view.displayLayer().imageGeneration(), before) << "the sample was not decoded";
        const auto decoded = SampleBuffer::makeImage(view.displayLayer().image(), {});
        expectExact(decoded, "a decoded picture").save(screenshots + "/paint-testsrc2-1280x720.png");
    }
}

// A picture scaled into the window is scaled once: the repaints that follow before the next
// picture (the whole view again, a control over it, a part of a bar) copy that same scaled picture
// rather than scale it again, exactly; a new picture, a new size or a new gravity is scaled anew.
TEST_F(DisplayView, OnScreenEachPictureIsScaledOncePerSizeHoweverOftenItIsRepainted)
{
    view.resize(640, 400);
    view.show();
    const QRegion controls = QRegion(QRect(100, 50, 200, 120)) + QRegion(QRect(401, 203, 87, 35));
    struct Repaint {
        const char* name;
        QRegion region; // empty: the whole view
    };
    const Repaint repaints[] = {
        {"the whole view", {}},
        {"the whole view again", {}},
        {"two controls over the picture", controls},
        {"a bar and the picture's edge", QRegion(QRect(0, 0, 640, 40))},
        {"the whole view a third time", {}},
    };
    auto drawAll = [&](const SampleBufferRef& sample, VideoGravity gravity, const std::string& what) {
        const auto rect = videoRect(gravity, 1920, 1080, view.width(), view.height());
        const QRect drawn(rect.x, rect.y, rect.width, rect.height);
        const QRect visible = drawn & view.rect();
        auto expected = PixelBuffer::create(visible.width(), visible.height(), PixelFormat::bgra);
        ASSERT_TRUE(NV12Scaler().scale(*sample->imageBuffer(), expected->plane(0).data, expected->plane(0).stride,
                                       rect.width, rect.height,
                                       {visible.x() - drawn.x(), visible.y() - drawn.y(), visible.width(), visible.height()}));
        for (const auto& r : repaints) {
            const QRegion region = r.region.isEmpty() ? QRegion(view.rect()) : r.region;
            QImage target(view.size(), QImage::Format_RGB32);
            target.fill(magenta);
            view.render(&target, region.boundingRect().topLeft(), region);
            expectDrawn(target, region, visible, expected->plane(0).data, expected->plane(0).stride,
                        what + ", " + r.name);
        }
    };
    const auto first = patternPicture(1920, 1080), second = patternPicture(1920, 1080, 50);
    view.enqueue(first);
    drawAll(first, VideoGravity::resizeAspect, "first picture");
    EXPECT_EQ(view.paintScales(), 1u) << "the first picture was scaled again for a repaint";
    view.enqueue(second);
    drawAll(second, VideoGravity::resizeAspect, "second picture");
    EXPECT_EQ(view.paintScales(), 2u) << "the second picture was scaled again for a repaint";
    view.resize(720, 360);
    drawAll(second, VideoGravity::resizeAspect, "at a new size");
    EXPECT_EQ(view.paintScales(), 3u);
    view.setVideoGravity(VideoGravity::resizeAspectFill);
    drawAll(second, VideoGravity::resizeAspectFill, "filling the view");
    EXPECT_EQ(view.paintScales(), 4u);
    EXPECT_EQ(view.conversionsOnPaint(), 0u);
}

// A 10-bit HLG picture (an HDR stream's, HEVC Main10) is drawn by the paint itself, at its own size
// and scaled into the window, with nothing to wait for from a worker, and in the colours libswscale
// gave it when it drew such pictures: HLG's signal through the BT.2020 matrix, each bar's code
// values within 2 of libswscale's.
TEST_F(DisplayView, TenBitHLGPicturesAreDrawnAtOnceInTheirOwnColours)
{
    const int width = 640, height = 360;
    const auto bars = test::hlgColourBars(width, height);
    auto reference = PixelBuffer::create(width, height, PixelFormat::bgra);
    ASSERT_TRUE(PixelBufferScaler().scale(*bars, *reference));
    const QString screenshots = QString(VELMORA_BINARY_DIR) + "/tests/media/display/screenshots";
    QDir().mkpath(screenshots);
    view.show();
    view.enqueue(SampleBuffer::makeImage(bars, {}));
    for (const QSize size : {QSize(width, height), QSize(427, 240)}) {
        view.resize(size);
        EXPECT_TRUE(view.showsNewestPicture()) << size.width() << ": waits for a worker's picture";
        QImage target(view.size(), QImage::Format_RGB32);
        target.fill(magenta);
        view.render(&target);
        target.save(screenshots + QString("/hlg-bars-%1x%2.png").arg(size.width()).arg(size.height()));
        for (int bar = 0; bar < 8; ++bar) {
            // The middle of each bar, away from the edges a scale blurs.
            const int x = (2 * bar + 1) * width / 16, y = height / 2;
            const std::uint8_t* want = reference->plane(0).data + std::size_t(y) * reference->plane(0).stride +
                                       std::size_t(x) * 4;
            const QRgb got = target.pixel(x * size.width() / width, y * size.height() / height);
            EXPECT_NEAR(qRed(got), want[2], 2) << size.width() << " bar " << bar;
            EXPECT_NEAR(qGreen(got), want[1], 2) << size.width() << " bar " << bar;
            EXPECT_NEAR(qBlue(got), want[0], 2) << size.width() << " bar " << bar;
        }
    }
    EXPECT_EQ(view.conversionsOnPaint(), 0u);
}

// On screen in a window the paint cannot write, a picture drawn at another size is scaled by the
// view's worker: the paint never converts one, draws the last finished picture until the newest
// comes (the one before it after a new picture; the last one fitted to the new shape after a
// resize, never black), then exactly the scaler's picture. A window the paint can write again
// takes the pictures from then on.
TEST_F(DisplayView, OnScreenAWindowThePaintCannotWriteGetsTheWorkersPictures)
{
    view.resize(640, 360);
    view.show();
    const auto first = patternPicture(1920, 1080), second = patternPicture(1920, 1080, 50);
    auto expectExact = [&](const SampleBufferRef& sample, const std::string& name) {
        ASSERT_TRUE(waitForNewest(view)) << name;
        const auto rect = videoRect(VideoGravity::resizeAspect, 1920, 1080, view.width(), view.height());
        const auto expected = scaledReference(sample, rect);
        expectDrawn(renderUnwritable(view), QRegion(view.rect()), QRect(rect.x, rect.y, rect.width, rect.height),
                    expected->plane(0).data, expected->plane(0).stride, name);
    };

    view.enqueue(first);
    // The first paint finds the window unwritable and asks the worker; black until it answers.
    test::expectPixel(renderUnwritable(view), 320, 180, black, "before the worker's first picture");
    expectExact(first, "first picture");

    view.enqueue(second);
    const QImage meanwhile = renderUnwritable(view);
    if (!view.showsNewestPicture()) {
        const auto expected = scaledReference(first, {0, 0, 640, 360});
        expectDrawn(meanwhile, QRegion(view.rect()), view.rect(), expected->plane(0).data, expected->plane(0).stride,
                    "the first picture while the second is on its way");
    }
    expectExact(second, "second picture");
    const QString screenshots = QString(VELMORA_BINARY_DIR) + "/tests/media/display/screenshots";
    QDir().mkpath(screenshots);
    renderUnwritable(view).save(screenshots + "/worker-640x360.png");
    view.resize(480, 480);
    renderUnwritable(view).save(screenshots + "/worker-480x480-meanwhile.png");
    expectExact(second, "at a new size");
    renderUnwritable(view).save(screenshots + "/worker-480x480.png");

    // Solid red, so the last picture stretched to a new shape reads the same everywhere.
    view.enqueue(redPicture(1920, 1080));
    ASSERT_TRUE(waitForNewest(view));
    view.resize(720, 360); // pillarbox: 640 x 360 at x 40
    const QImage resized = renderUnwritable(view);
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{42, 2}, {360, 180}, {677, 357}})
        test::expectPixel(resized, x, y, red, "the last picture fitted to the new size");
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{20, 180}, {700, 180}})
        test::expectPixel(resized, x, y, black, "the new bars");
    expectExact(redPicture(1920, 1080), "red at the new size");
    EXPECT_EQ(view.conversionsOnPaint(), 0u);

    // Back in a window it can write: the next picture is there at once.
    QImage window(view.size(), QImage::Format_RGB32);
    view.render(&window);
    view.enqueue(first);
    EXPECT_TRUE(view.showsNewestPicture()) << "still waiting for the worker";
    const auto rect = videoRect(VideoGravity::resizeAspect, 1920, 1080, view.width(), view.height());
    const auto expected = scaledReference(first, rect);
    window.fill(magenta);
    view.render(&window);
    expectDrawn(window, QRegion(view.rect()), QRect(rect.x, rect.y, rect.width, rect.height), expected->plane(0).data,
                expected->plane(0).stride, "in a window it can write again");
}

// A picture whose chroma is also planar (as the decoder hands them out) is drawn exactly as its
// interleaved chroma gives it, scaled by the paint straight into the window, by the worker on
// screen or by the paint into its own picture off screen (a window the paint cannot write), and
// at its own size, and nothing on the way interleaves its chroma (plane 1's memory keeps its mark).
TEST_F(DisplayView, PicturesWithPlanarChromaAreDrawnWithoutInterleavingIt)
{
    const auto pattern = patternPicture(1280, 720, 3);
    std::vector<std::uint8_t> ownSize(std::size_t(1280 * 4 * 720));
    NV12Drawing(*pattern->imageBuffer()).convertRows(*pattern->imageBuffer(), ownSize.data(), 1280 * 4, 0, 720);
    const struct {
        std::string name;
        bool onScreen, writable;
        int width, height;
        std::uint64_t conversionsOnPaint;
    } cases[] = {{"scaled into the window", true, true, 640, 360, 0},
                 {"scaled into an image off screen", false, true, 640, 360, 0},
                 {"scaled by the worker", true, false, 640, 360, 0},
                 {"scaled by the paint off screen", false, false, 640, 360, 1},
                 {"own size on screen", true, true, 1280, 720, 0},
                 {"own size off screen", false, true, 1280, 720, 0}};
    for (const auto& c : cases) {
        PictureDisplayView shown;
        shown.resize(c.width, c.height);
        if (c.onScreen) shown.show();
        const auto planar = test::planarChromaCopy(*pattern->imageBuffer());
        ASSERT_TRUE(planar.buffer);
        shown.enqueue(SampleBuffer::makeImage(planar.buffer, {}));
        if (!c.writable) renderUnwritable(shown); // tells the view it cannot write this window
        if (c.onScreen) {
            ASSERT_TRUE(waitForNewest(shown)) << c.name;
        }
        QImage target = c.writable ? QImage(shown.size(), QImage::Format_RGB32) : QImage(shown.size(), QImage::Format_ARGB32);
        target.fill(magenta);
        shown.render(&target);
        const auto rect = videoRect(VideoGravity::resizeAspect, 1280, 720, c.width, c.height);
        const auto scaled = scaledReference(pattern, rect);
        const bool own = rect.width == 1280;
        expectDrawn(target, QRegion(shown.rect()), QRect(rect.x, rect.y, rect.width, rect.height),
                    own ? ownSize.data() : scaled->plane(0).data, own ? 1280 * 4 : scaled->plane(0).stride, c.name);
        EXPECT_TRUE(planar.stillMarked()) << c.name;
        EXPECT_EQ(shown.conversionsOnPaint(), c.conversionsOnPaint) << c.name;
    }
}

// On screen in a window the paint cannot write, the paint never converts a picture itself: before
// the worker's first picture of a stream (the first one, and the first after the last one went)
// the view is black, then it shows the worker's picture.
TEST_F(DisplayView, OnScreenAStreamsFirstPictureIsBlackUntilTheWorkersComes)
{
    view.resize(320, 180);
    view.show();
    const struct {
        std::string name;
        SampleBufferRef sample;
        QColor colour;
    } streams[] = {{"the first picture", redPicture(1280, 720), red},
                   {"a picture after the last one went", greenPicture(1280, 720, PixelFormat::nv12VideoRange), green}};
    for (const auto& stream : streams) {
        view.enqueue(stream.sample);
        // Nothing here runs the main queue: the worker's picture cannot have been taken yet.
        test::expectPixel(renderUnwritable(view), 160, 90, black, stream.name + ", before the worker's");
        ASSERT_TRUE(waitForNewest(view)) << stream.name;
        test::expectPixel(renderUnwritable(view), 160, 90, stream.colour, stream.name);
        view.displayLayer().flushAndRemoveImage();
        test::expectPixel(renderUnwritable(view), 160, 90, black, stream.name + ", gone");
    }
    EXPECT_EQ(view.conversionsOnPaint(), 0u);
}

// Off screen (rendered into an image by its caller) in an image the paint cannot write, the paint
// converts the picture itself, as it does when nothing finished is there to draw; a view gone
// while its worker converts is left alone by what the worker sends back.
TEST_F(DisplayView, OffScreenThePaintConvertsAndAGoneViewIsLeftAlone)
{
    view.resize(320, 180);
    view.enqueue(redPicture(1280, 720));
    test::expectPixel(renderUnwritable(view), 160, 90, red, "off screen");
    view.enqueue(greenPicture(1280, 720, PixelFormat::nv12VideoRange));
    test::expectPixel(renderUnwritable(view), 160, 90, green, "off screen, the next picture at once");
    EXPECT_EQ(view.conversionsOnPaint(), 2u);

    for (int i = 0; i < 3; ++i) {
        auto shown = std::make_unique<PictureDisplayView>();
        shown->resize(320, 180);
        shown->show();
        shown->enqueue(patternPicture(1920, 1080, i));
        renderUnwritable(*shown); // the worker takes the pictures from here on
        shown->enqueue(patternPicture(1920, 1080, i + 10));
        shown.reset();
    }
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(200)); // what the workers sent, delivered
}

} // namespace
} // namespace velmora
