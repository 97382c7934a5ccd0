#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/capture/HalvesPicture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;
using F = FakeCaptureDeviceProvider;

QApplication& app()
{
    static int argc = 1;
    static char name[] = "preview-tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept to the end of the process: destroyed among the statics, it would outlive parts of
    // Qt's own and crash at exit once a window has been shown.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}


// A 64 x 32 picture, dark but for a white top-left quarter: where that quarter ends up shows
// how the picture was turned and mirrored.
SampleBufferRef corner()
{
    auto image = PixelBuffer::create(64, 32, PixelFormat::nv12VideoRange);
    for (int r = 0; r < 32; ++r) {
        auto* y = image->plane(0).data + r * image->plane(0).stride;
        std::memset(y, 16, 64);
        if (r < 16) std::memset(y, 235, 32);
    }
    for (int r = 0; r < 16; ++r) std::memset(image->plane(1).data + r * image->plane(1).stride, 128, 64);
    return SampleBuffer::makeImage(image, {MediaTime{1, 30}, MediaTime{0, 30}, MediaTime::invalid()});
}

// Which quarter of `shown` is lit: "top-left", "top-right", "bottom-left" or "bottom-right"
// (empty when none or several are).
std::string litQuarter(const QImage& shown)
{
    std::string lit;
    for (bool bottom : {false, true})
        for (bool right : {false, true}) {
            const QPoint at(shown.width() * (right ? 3 : 1) / 4, shown.height() * (bottom ? 3 : 1) / 4);
            if (shown.pixelColor(at).lightness() < 200) continue;
            if (!lit.empty()) return {};
            lit = std::string(bottom ? "bottom" : "top") + (right ? "-right" : "-left");
        }
    return lit;
}

// Four 16-pixel stripes (white, red, green, blue) encoded with `matrix` in `format`'s range.
SampleBufferRef stripes(PixelFormat format, YCbCrMatrix matrix)
{
    const bool full = format == PixelFormat::nv12FullRange;
    const double kr = matrix == YCbCrMatrix::bt601 ? 0.299 : 0.2126;
    const double kb = matrix == YCbCrMatrix::bt601 ? 0.114 : 0.0722;
    const QColor colours[] = {Qt::white, Qt::red, Qt::green, Qt::blue};
    auto image = PixelBuffer::create(64, 32, format);
    image->colorTags.matrix = matrix;
    for (int stripe = 0; stripe < 4; ++stripe) {
        const double r = colours[stripe].redF(), g = colours[stripe].greenF(), b = colours[stripe].blueF();
        const double y = kr * r + (1 - kr - kb) * g + kb * b;
        const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
        const auto code = [](double value) { return std::uint8_t(std::clamp(std::lround(value), 0L, 255L)); };
        const std::uint8_t yy = code(full ? y * 255 : y * 219 + 16);
        const std::uint8_t u = code(cb * (full ? 255 : 224) + 128);
        const std::uint8_t v = code(cr * (full ? 255 : 224) + 128);
        for (int row = 0; row < 32; ++row)
            std::memset(image->plane(0).data + row * image->plane(0).stride + stripe * 16, yy, 16);
        for (int row = 0; row < 16; ++row)
            for (int x = stripe * 8; x < stripe * 8 + 8; ++x) {
                image->plane(1).data[row * image->plane(1).stride + 2 * x] = u;
                image->plane(1).data[row * image->plane(1).stride + 2 * x + 1] = v;
            }
    }
    return SampleBuffer::makeImage(image, {MediaTime{1, 30}, MediaTime{0, 30}, MediaTime::invalid()});
}

bool waitForPaint(CameraPreviewLayer::PreviewWidget& view, std::uint64_t painted)
{
    QElapsedTimer timer;
    timer.start();
    while (view.paintedFrames() <= painted && timer.elapsed() < 5000) {
        view.grab(); // paints what is there now
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return view.paintedFrames() > painted;
}

struct PreviewFixture : ::testing::Test {
    void SetUp() override
    {
        app();
        provider = std::make_shared<F>();
        camera = F::camera("cam", "Cam", CaptureDevicePosition::back, CaptureDeviceType::externalCamera);
        session = CaptureSession::make(provider);
        session->addInput(*CaptureDeviceInput::make(*provider, camera));
        session->startRunning();
    }
    std::shared_ptr<F> provider;
    CaptureDeviceRef camera;
    std::shared_ptr<CaptureSession> session;
};

TEST_F(PreviewFixture, ASessionGivenLaterStartsThePictureInTheSameView)
{
    CameraPreviewLayer record;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(100, 100);
    QImage empty = view->grab().toImage();
    EXPECT_EQ(empty.pixelColor(50, 50), QColor(Qt::black));
    EXPECT_TRUE(provider->openStreams().empty());

    record.session = session;
    record.cameraID = "cam";
    record.updateView(*view);
    ASSERT_EQ(provider->openStreams(), (std::vector<std::string>{"cam"})); // the preview alone opens the camera
    ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
    ASSERT_TRUE(waitForPaint(*view, 0));
    EXPECT_EQ(view->cameraID(), "cam");
}

TEST_F(PreviewFixture, PictureFillsTheBoundsAtEverySize)
{
    CameraPreviewLayer record;
    record.session = session;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    for (auto size : {QSize(100, 100), QSize(300, 60), QSize(40, 120)}) {
        SCOPED_TRACE(size.width());
        view->resize(size);
        auto painted = view->paintedFrames();
        ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
        ASSERT_TRUE(waitForPaint(*view, painted));
        QImage shown = view->grab().toImage();
        ASSERT_EQ(shown.size(), size);
        // Cropped, never letterboxed: the corners show the picture's halves, not a border.
        EXPECT_GT(shown.pixelColor(1, 1).lightness(), 200);
        EXPECT_GT(shown.pixelColor(1, size.height() - 2).lightness(), 200);
        EXPECT_LT(shown.pixelColor(size.width() - 2, 1).lightness(), 30);
    }
}

// The colours come out right for each matrix and range the camera tags its pictures with.
TEST_F(PreviewFixture, StripesShowTheirColoursForEachMatrixAndRange)
{
    struct Case {
        const char* name;
        PixelFormat format;
        YCbCrMatrix matrix;
    };
    const Case cases[] = {
        {"BT.709 video range", PixelFormat::nv12VideoRange, YCbCrMatrix::bt709},
        {"BT.601 video range", PixelFormat::nv12VideoRange, YCbCrMatrix::bt601},
        {"BT.709 full range", PixelFormat::nv12FullRange, YCbCrMatrix::bt709},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraPreviewLayer record;
        record.session = session;
        std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
        view->resize(64, 32); // the picture's own size: no scaling, no crop
        ASSERT_TRUE(provider->push("cam", stripes(c.format, c.matrix)));
        ASSERT_TRUE(waitForPaint(*view, 0));
        const QImage shown = view->grab().toImage();
        const QColor expected[] = {Qt::white, Qt::red, Qt::green, Qt::blue};
        for (int stripe = 0; stripe < 4; ++stripe)
            for (int y : {2, 16, 29}) {
                const QColor got = shown.pixelColor(stripe * 16 + 8, y);
                SCOPED_TRACE(stripe);
                EXPECT_NEAR(got.red(), expected[stripe].red(), 4);
                EXPECT_NEAR(got.green(), expected[stripe].green(), 4);
                EXPECT_NEAR(got.blue(), expected[stripe].blue(), 4);
            }
    }
}

// A picture is converted once when it arrives, however often the view is painted.
TEST_F(PreviewFixture, PaintingAgainDoesNotConvertAgain)
{
    CameraPreviewLayer record;
    record.session = session;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(100, 50);
    ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
    ASSERT_TRUE(waitForPaint(*view, 0));
    ASSERT_EQ(view->convertedFrames(), 1u);
    const auto painted = view->paintedFrames();
    view->grab();
    view->grab();
    EXPECT_EQ(view->paintedFrames(), painted + 2);
    EXPECT_EQ(view->convertedFrames(), 1u);
    // The next picture is converted once more.
    ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
    QElapsedTimer timer;
    timer.start();
    while (view->convertedFrames() < 2 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(view->convertedFrames(), 2u);
}

// A hidden preview (a screen source is shown instead) converts nothing; shown again, it
// converts the newest picture that came meanwhile, once.
TEST_F(PreviewFixture, AHiddenViewConvertsNothingUntilShownAgain)
{
    CameraPreviewLayer record;
    record.session = session;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(64, 32);
    view->show();
    ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
    ASSERT_TRUE(waitForPaint(*view, 0));
    ASSERT_EQ(view->convertedFrames(), 1u);
    view->hide();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider->push("cam", stripes(PixelFormat::nv12VideoRange, YCbCrMatrix::bt709)));
    view->finishConversions();
    EXPECT_EQ(view->convertedFrames(), 1u);
    view->show();
    view->finishConversions();
    EXPECT_EQ(view->convertedFrames(), 2u);
    const auto painted = view->paintedFrames();
    ASSERT_TRUE(waitForPaint(*view, painted));
    EXPECT_GT(view->grab().toImage().pixelColor(40, 16).green(), 200) << "the newest picture (green stripe), not the first (black half)";
}

// The record's orientation turns the picture and its mirror swaps left and right after the
// turn; the view is given the turned picture's shape, so nothing is cropped away.
TEST_F(PreviewFixture, OrientationTurnsAndMirroringSwapsThePicture)
{
    struct Case {
        const char* name;
        CaptureVideoOrientation orientation;
        bool mirrored;
        QSize view;
        const char* lit; // where the picture's top-left quarter is drawn
    };
    const Case cases[] = {
        {"the camera's own orientation", CaptureVideoOrientation::landscapeLeft, false, {64, 32}, "top-left"},
        {"mirrored (a front camera)", CaptureVideoOrientation::landscapeLeft, true, {64, 32}, "top-right"},
        {"half a turn", CaptureVideoOrientation::landscapeRight, false, {64, 32}, "bottom-right"},
        {"a quarter turn clockwise", CaptureVideoOrientation::portrait, false, {32, 64}, "top-right"},
        {"a quarter turn anticlockwise", CaptureVideoOrientation::portraitUpsideDown, false, {32, 64}, "bottom-left"},
        {"turned, then mirrored", CaptureVideoOrientation::portrait, true, {32, 64}, "top-left"},
        // Scaled to fill a larger view of the same shape, still the same quarter.
        {"mirrored, scaled up", CaptureVideoOrientation::landscapeLeft, true, {200, 100}, "top-right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraPreviewLayer record;
        record.session = session;
        record.orientation = c.orientation;
        record.isMirrored = c.mirrored;
        std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
        view->resize(c.view);
        ASSERT_TRUE(provider->push("cam", corner()));
        ASSERT_TRUE(waitForPaint(*view, 0));
        const QImage shown = view->grab().toImage();
        ASSERT_EQ(shown.size(), c.view);
        EXPECT_EQ(litQuarter(shown), c.lit);
    }
}

// The preview mirrors its own copy: what the session hands its other consumers (the stream, a
// recording) keeps the camera's left on the left.
TEST_F(PreviewFixture, AMirroredPreviewLeavesTheSessionsPictureAsItIs)
{
    std::mutex mutex;
    std::vector<SampleBufferRef> seen; // what the stream's side of the session received
    const int observer = session->addVideoObserver([&](const SampleBufferRef& buffer) {
        std::lock_guard lock(mutex);
        seen.push_back(buffer);
    });
    CameraPreviewLayer record;
    record.session = session;
    record.isMirrored = true;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(64, 32);
    ASSERT_TRUE(provider->push("cam", test::halvesPicture())); // white left, black right
    ASSERT_TRUE(waitForPaint(*view, 0));
    view->finishConversions();
    const QImage shown = view->grab().toImage();
    EXPECT_LT(shown.pixelColor(8, 16).lightness(), 30) << "the preview shows the camera's right on the left";
    EXPECT_GT(shown.pixelColor(56, 16).lightness(), 200);
    session->removeVideoObserver(observer);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    const auto& luma = seen.back()->imageBuffer()->plane(0);
    EXPECT_EQ(luma.data[16 * luma.stride + 8], 235) << "the stream's picture is not flipped";
    EXPECT_EQ(luma.data[16 * luma.stride + 56], 16);
}

// A front camera chosen while a picture is on show: the picture on show turns at once, before
// the camera's next picture, and a new one comes mirrored too.
TEST_F(PreviewFixture, MirroringChangedOnShowAppliesToThePictureShown)
{
    CameraPreviewLayer record;
    record.session = session;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(64, 32);
    ASSERT_TRUE(provider->push("cam", corner()));
    ASSERT_TRUE(waitForPaint(*view, 0));
    EXPECT_EQ(litQuarter(view->grab().toImage()), "top-left");
    record.isMirrored = true;
    record.updateView(*view);
    EXPECT_TRUE(view->isMirrored());
    EXPECT_EQ(litQuarter(view->grab().toImage()), "top-right");
    EXPECT_EQ(view->convertedFrames(), 1u) << "the shown picture is turned, not converted again";
    const auto painted = view->paintedFrames();
    ASSERT_TRUE(provider->push("cam", corner()));
    ASSERT_TRUE(waitForPaint(*view, painted));
    view->finishConversions();
    EXPECT_EQ(litQuarter(view->grab().toImage()), "top-right");
    record.orientation = CaptureVideoOrientation::landscapeRight;
    record.isMirrored = false;
    record.updateView(*view);
    EXPECT_EQ(litQuarter(view->grab().toImage()), "bottom-right");
}

TEST_F(PreviewFixture, CameraIDAloneChangesNothingButTheStoredID)
{
    CameraPreviewLayer record;
    record.session = session;
    record.cameraID = "cam";
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(64, 32);
    record.cameraID = "other";
    record.updateView(*view);
    EXPECT_EQ(view->cameraID(), "other");
    EXPECT_EQ(provider->videoOpens().size(), 1u); // no new stream, no new observer
    ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
    ASSERT_TRUE(waitForPaint(*view, 0));
}

TEST_F(PreviewFixture, ViewsComeAndGoWhilePicturesArrive)
{
    std::atomic<bool> running{true};
    std::thread feeder([&] {
        while (running) provider->push("cam", test::halvesPicture());
    });
    CameraPreviewLayer record;
    record.session = session;
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
        QCoreApplication::processEvents();
    }
    running = false;
    feeder.join();
    QCoreApplication::processEvents();
    session->stopRunning();
    EXPECT_TRUE(provider->openStreams().empty());
}

// A paint on the GUI thread copies the picture into the window itself: with every thread of
// Qt's pool busy (a busy machine, other drawing), it still returns at once, and shows the
// picture. Qt's own drawing of a picture this large waits for the pool's threads.
TEST_F(PreviewFixture, APaintNeverWaitsOnQtsBusyDrawingThreads)
{
    CameraPreviewLayer record;
    record.session = session;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(1280, 720);
    auto painted = view->paintedFrames();
    ASSERT_TRUE(provider->push("cam", test::halvesPicture()));
    ASSERT_TRUE(waitForPaint(*view, painted));

    QThreadPool& pool = *QThreadPool::globalInstance();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < pool.maxThreadCount(); ++i) pool.start([released] { released.wait(); });
    // Lets the pool go after a long while, so that a paint waiting on it fails rather than hangs.
    std::atomic<bool> paintReturned{false}, letGo{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 2000 && !paintReturned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        letGo = true;
        release.set_value();
    });
    QImage window(1280, 720, QImage::Format_RGB32); // as an X window of depth 24
    window.fill(Qt::blue);
    painted = view->paintedFrames();
    view->render(&window, QPoint(), QRegion(0, 0, 1280, 720) - QRegion(600, 300, 80, 80)); // under a button
    const bool paintFirst = !letGo;
    paintReturned = true;
    watchdog.join();
    pool.waitForDone();
    EXPECT_TRUE(paintFirst) << "the paint waited for Qt's thread pool";
    EXPECT_EQ(view->paintedFrames(), painted + 1);
    EXPECT_GT(window.pixelColor(2, 2).lightness(), 200); // the white half, not the blue of before
    EXPECT_LT(window.pixelColor(1277, 2).lightness(), 30);
    EXPECT_EQ(window.pixelColor(640, 340), QColor(Qt::blue)) << "the part under the button is left as it was";
}

} // namespace
} // namespace velmora
