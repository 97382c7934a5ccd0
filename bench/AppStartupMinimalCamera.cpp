// bench_app_startup's reference for the camera screen: a QWidget that opens the camera straight
// from the PipeWire provider and paints its luma plane. A program of its own, linking Qt and the
// provider alone, so its start-up loads nothing else the app's binary carries. Prints "drawn"
// once the first picture is painted and exits.
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/DesktopCaptureDevices.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

using namespace velmora;

class MinimalCameraView : public QWidget {
public:
    void push(const SampleBufferRef& sample)
    {
        {
            std::lock_guard lock(mutex_);
            latest_ = sample;
        }
        QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    }
    std::uint64_t painted = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        SampleBufferRef sample;
        {
            std::lock_guard lock(mutex_);
            sample = latest_;
        }
        if (!sample || !sample->imageBuffer()) return;
        const auto& y = sample->imageBuffer()->plane(0);
        const QImage luma(y.data, y.width, y.height, static_cast<qsizetype>(y.stride), QImage::Format_Grayscale8);
        QPainter(this).drawImage(rect(), luma);
        ++painted;
    }

private:
    std::mutex mutex_;
    SampleBufferRef latest_;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    auto provider = connectDesktopCaptureDevices();
    if (!provider) return 2;
    MinimalCameraView view;
    view.resize(1000, 680);
    view.show();
    std::unique_ptr<CaptureStream> stream;
    // Devices appear once the provider has read the graph; checked on every turn of the loop.
    auto* timer = new QTimer(&app);
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [&] {
        if (view.painted > 0) {
            std::printf("drawn\n");
            std::fflush(stdout);
            std::_Exit(0); // the measurement is over; tearing down is not part of it
        }
        if (stream) return;
        const auto cameras = (*provider)->allDevices(CaptureMediaType::video);
        if (cameras.empty() || cameras.front()->formats().empty()) return;
        stream = (*provider)->openVideo(cameras.front(), cameras.front()->formats().front(), MediaTime(1, 30),
                                        [&view](const SampleBufferRef& s) { view.push(s); });
    });
    timer->start();
    return app.exec();
}
