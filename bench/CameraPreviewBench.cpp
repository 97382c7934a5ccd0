// The camera preview over a moving 1080p30 NV12 picture at the camera screen's 1000 x 680:
// CPU per second of video for the whole process (the preview converts each new picture once,
// with libswscale on its own queue, and painting lays the result down), against converting the
// picture per pixel inside every paint on the GUI thread, as a plain widget would. Also the GUI
// thread's time per frame for both, which is what the screen's animations compete with; and the
// preview mirrored as for a front camera (the mirror is one more pass over each converted picture).
//
// Run: build/default/bench/bench_camera_preview

#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "bench/OffscreenBench.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;

const QSize screenSize(1000, 680);
constexpr int framesPerSecond = 30;

// One second of 1080p video: a shaded field with a bright disc moving across, BT.709 video range.
std::vector<SampleBufferRef> pictures()
{
    std::vector<SampleBufferRef> out;
    for (int i = 0; i < framesPerSecond; ++i) {
        auto image = PixelBuffer::create(1920, 1080, PixelFormat::nv12VideoRange);
        image->colorTags.matrix = YCbCrMatrix::bt709;
        const int cx = 960 + int(600 * std::sin(i * 0.2)), cy = 540;
        for (int r = 0; r < 1080; ++r) {
            auto* y = image->plane(0).data + r * image->plane(0).stride;
            for (int x = 0; x < 1920; ++x) {
                const bool disc = (x - cx) * (x - cx) + (r - cy) * (r - cy) < 160 * 160;
                y[x] = std::uint8_t(disc ? 235 : 16 + (x + r + i * 8) % 200);
            }
        }
        for (int r = 0; r < 540; ++r) {
            auto* c = image->plane(1).data + r * image->plane(1).stride;
            for (int x = 0; x < 960; ++x) {
                c[2 * x] = std::uint8_t(64 + (x + i * 4) % 128);
                c[2 * x + 1] = std::uint8_t(64 + (r + i * 4) % 128);
            }
        }
        out.push_back(SampleBuffer::makeImage(image, {MediaTime{1, 30}, MediaTime{i, 30}, MediaTime::invalid()}));
    }
    return out;
}

const std::vector<SampleBufferRef>& video()
{
    static const auto frames = pictures();
    return frames;
}

std::uint8_t clamp8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

// The reference: a widget that keeps the newest picture and converts it per pixel in paint.
class PerPixelPreview : public QWidget {
public:
    PerPixelPreview() { setAttribute(Qt::WA_OpaquePaintEvent); }
    SampleBufferRef latest;
    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!latest) return;
        const PixelBuffer& p = *latest->imageBuffer();
        QImage image(p.width(), p.height(), QImage::Format_RGB32);
        for (int r = 0; r < p.height(); ++r) {
            auto* out = reinterpret_cast<QRgb*>(image.scanLine(r));
            const std::uint8_t* y = p.plane(0).data + r * p.plane(0).stride;
            const std::uint8_t* c = p.plane(1).data + (r / 2) * p.plane(1).stride;
            for (int x = 0; x < p.width(); ++x) {
                const int yy = (y[x] - 16) * 298, cb = c[(x / 2) * 2] - 128, cr = c[(x / 2) * 2 + 1] - 128;
                out[x] = qRgb(clamp8((yy + 459 * cr + 128) >> 8), clamp8((yy - 55 * cb - 136 * cr + 128) >> 8),
                              clamp8((yy + 541 * cb + 128) >> 8));
            }
        }
        QPainter painter(this);
        QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled), image);
        painted = true;
    }
};

// Shown on the offscreen platform: until the window is exposed, repaint() draws nothing.
void exposed(QWidget& widget)
{
    QElapsedTimer wait;
    wait.start();
    while (!widget.windowHandle()->isExposed() && wait.elapsed() < 2000) QCoreApplication::processEvents();
}

// One second of video per iteration through the preview: each picture is pushed as the camera
// would, converted on the preview's queue (mirrored there for a front camera), then painted once.
void runPreview(benchmark::State& state, bool mirrored)
{
    auto provider = std::make_shared<FakeCaptureDeviceProvider>();
    auto camera = FakeCaptureDeviceProvider::camera("cam", "Cam", CaptureDevicePosition::back, CaptureDeviceType::externalCamera);
    auto session = CaptureSession::make(provider);
    session->addInput(*CaptureDeviceInput::make(*provider, camera));
    session->startRunning();
    CameraPreviewLayer record;
    record.session = session;
    record.isMirrored = mirrored;
    std::unique_ptr<CameraPreviewLayer::PreviewWidget> view(record.makeView());
    view->resize(screenSize);
    view->show();
    exposed(*view);
    double guiNs = 0;
    int frames = 0;
    for (auto _ : state)
        for (const auto& picture : video()) {
            const auto converted = view->convertedFrames();
            provider->push("cam", picture);
            QElapsedTimer wait;
            wait.start();
            while (view->convertedFrames() == converted && wait.elapsed() < 2000) QCoreApplication::processEvents();
            QElapsedTimer paint;
            paint.start();
            view->repaint();
            guiNs += double(paint.nsecsElapsed());
            ++frames;
        }
    state.counters["GUI ms per frame"] = guiNs / 1e6 / std::max(frames, 1);
    if (view->paintedFrames() < std::uint64_t(frames)) state.SkipWithError("pictures were not painted");
    session->stopRunning();
}

void BM_Preview(benchmark::State& state) { runPreview(state, false); }
void BM_PreviewMirrored(benchmark::State& state) { runPreview(state, true); }

void BM_PerPixelInPaint(benchmark::State& state)
{
    PerPixelPreview view;
    view.resize(screenSize);
    view.show();
    exposed(view);
    double guiNs = 0;
    int frames = 0;
    for (auto _ : state)
        for (const auto& picture : video()) {
            view.latest = picture;
            view.painted = false;
            QElapsedTimer paint;
            paint.start();
            view.repaint();
            guiNs += double(paint.nsecsElapsed());
            ++frames;
        }
    state.counters["GUI ms per frame"] = guiNs / 1e6 / std::max(frames, 1);
    if (!view.painted) state.SkipWithError("pictures were not painted");
}

BENCHMARK(BM_Preview)->MeasureProcessCPUTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewMirrored)->MeasureProcessCPUTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerPixelInPaint)->MeasureProcessCPUTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") {
                cpuMs[run.run_name.function_name] = run.GetAdjustedCPUTime();
                const auto gui = run.counters.find("GUI ms per frame");
                if (gui != run.counters.end()) guiMs[run.run_name.function_name] = gui->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuMs, guiMs;
};

} // namespace
} // namespace velmora

int main(int argc, char** argv)
{
    velmora::bench::OffscreenBenchApplication app(argc, argv);
    velmora::video(); // made before timing
    velmora::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double preview = reporter.cpuMs["BM_Preview"], reference = reporter.cpuMs["BM_PerPixelInPaint"];
    if (preview > 0 && reference > 0)
        std::printf("CPU per second of 1080p30 shown at 1000 x 680: preview %.1f ms, per-pixel conversion in paint %.1f ms "
                    "(%.1fx); GUI thread per frame %.2f ms against %.2f ms\n",
                    preview, reference, reference / preview, reporter.guiMs["BM_Preview"], reporter.guiMs["BM_PerPixelInPaint"]);
    if (const double mirrored = reporter.cpuMs["BM_PreviewMirrored"]; preview > 0 && mirrored > 0)
        std::printf("Mirrored (a front camera): %.1f ms (%+.0f %% over the preview unmirrored)\n", mirrored,
                    100 * (mirrored - preview) / preview);
    return 0;
}
