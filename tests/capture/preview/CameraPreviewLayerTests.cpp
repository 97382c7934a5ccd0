#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstring>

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
    static QApplication application(argc, argv);
    return application;
}

// A 64 x 32 picture: white on the left half, black on the right.
SampleBufferRef halves()
{
    auto image = PixelBuffer::create(64, 32, PixelFormat::nv12VideoRange);
    for (int r = 0; r < 32; ++r) {
        auto* y = image->plane(0).data + r * image->plane(0).stride;
        std::memset(y, 235, 32);
        std::memset(y + 32, 16, 32);
    }
    for (int r = 0; r < 16; ++r) std::memset(image->plane(1).data + r * image->plane(1).stride, 128, 64);
    return SampleBuffer::makeImage(image, {MediaTime{1, 30}, MediaTime{0, 30}, MediaTime::invalid()});
}

bool waitForPaint(CameraPreviewLayer::PreviewNSView& view, std::uint64_t painted)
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
    std::unique_ptr<CameraPreviewLayer::PreviewNSView> view(record.makeView());
    view->resize(100, 100);
    QImage empty = view->grab().toImage();
    EXPECT_EQ(empty.pixelColor(50, 50), QColor(Qt::black));
    EXPECT_TRUE(provider->openStreams().empty());

    record.session = session;
    record.cameraID = "cam";
    record.updateView(*view);
    ASSERT_EQ(provider->openStreams(), (std::vector<std::string>{"cam"})); // the preview alone opens the camera
    ASSERT_TRUE(provider->push("cam", halves()));
    ASSERT_TRUE(waitForPaint(*view, 0));
    EXPECT_EQ(view->cameraID(), "cam");
}

TEST_F(PreviewFixture, PictureFillsTheBoundsAtEverySize)
{
    CameraPreviewLayer record;
    record.session = session;
    std::unique_ptr<CameraPreviewLayer::PreviewNSView> view(record.makeView());
    for (auto size : {QSize(100, 100), QSize(300, 60), QSize(40, 120)}) {
        SCOPED_TRACE(size.width());
        view->resize(size);
        auto painted = view->paintedFrames();
        ASSERT_TRUE(provider->push("cam", halves()));
        ASSERT_TRUE(waitForPaint(*view, painted));
        QImage shown = view->grab().toImage();
        ASSERT_EQ(shown.size(), size);
        // Cropped, never letterboxed: the corners show the picture's halves, not a border.
        EXPECT_GT(shown.pixelColor(1, 1).lightness(), 200);
        EXPECT_GT(shown.pixelColor(1, size.height() - 2).lightness(), 200);
        EXPECT_LT(shown.pixelColor(size.width() - 2, 1).lightness(), 30);
    }
}

TEST_F(PreviewFixture, CameraIDAloneChangesNothingButTheStoredID)
{
    CameraPreviewLayer record;
    record.session = session;
    record.cameraID = "cam";
    std::unique_ptr<CameraPreviewLayer::PreviewNSView> view(record.makeView());
    view->resize(64, 32);
    record.cameraID = "other";
    record.updateView(*view);
    EXPECT_EQ(view->cameraID(), "other");
    EXPECT_EQ(provider->videoOpens().size(), 1u); // no new stream, no new observer
    ASSERT_TRUE(provider->push("cam", halves()));
    ASSERT_TRUE(waitForPaint(*view, 0));
}

TEST_F(PreviewFixture, ViewsComeAndGoWhilePicturesArrive)
{
    std::atomic<bool> running{true};
    std::thread feeder([&] {
        while (running) provider->push("cam", halves());
    });
    CameraPreviewLayer record;
    record.session = session;
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<CameraPreviewLayer::PreviewNSView> view(record.makeView());
        QCoreApplication::processEvents();
    }
    running = false;
    feeder.join();
    QCoreApplication::processEvents();
    session->stopRunning();
    EXPECT_TRUE(provider->openStreams().empty());
}

} // namespace
} // namespace velmora
