// Drawing cost per frame of the Midnight overlays at 1000 x 680 on one thread: the backdrop
// (glow and dot grid), a row of six keys with one lit and one pressed, the glass panel over a
// moving picture, and the live badge. The goal is all four together under 4 ms a frame (a
// quarter of a 60 Hz frame), so overlays never cost the picture its frame rate. Prints each
// cost and the total against that budget.
//
// Run: build/default/bench/bench_midnight_draw

#include "Velmora/calls/CallWaveSignal.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"
#include "bench/OffscreenBench.h"

#include <benchmark/benchmark.h>

#include <QHBoxLayout>
#include <QPainter>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace velmora {
namespace {

const QSize frameSize(1000, 680);

QImage& target()
{
    static QImage image(frameSize, QImage::Format_ARGB32_Premultiplied);
    return image;
}

// A picture that changes every frame, as a camera's would.
QImage movingPicture(int frame)
{
    QImage picture(frameSize, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&picture);
    QLinearGradient shade(0, 0, 1000, 680);
    shade.setColorAt(0, QColor::fromHsv((frame * 3) % 360, 160, 200));
    shade.setColorAt(1, QColor::fromHsv((frame * 3 + 120) % 360, 160, 90));
    p.fillRect(picture.rect(), shade);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(500 + 300 * std::sin(frame * 0.05), 340), 80, 80);
    return picture;
}

void BM_Backdrop(benchmark::State& state)
{
    MidnightBackgroundPicture::keep(frameSize); // the steady state: the picture is made
    MidnightBackgroundPicture picture;
    for (auto _ : state) {
        QPainter p(&target());
        picture.paint(p, frameSize);
    }
}

void BM_KeyRow(benchmark::State& state)
{
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    MidnightKeyButton* pressed = nullptr;
    for (int i = 0; i < 6; ++i) {
        auto* key = new MidnightKeyButton(i == 0 ? "Talk" : "Key", i == 0 ? "waveform" : "mic.fill",
                                          {i == 1, false, MidnightTone::program, true}, &row);
        key->setReduceMotion(true);
        layout->addWidget(key);
        if (i == 2)
            pressed = key;
    }
    row.resize(1000, 60);
    pressed->setDown(true);
    pressed->pressed(); // lights it as a press does
    for (auto _ : state)
        row.render(&target(), QPoint(0, 600), QRegion(), QWidget::DrawChildren);
}

void BM_GlassOverMovingPicture(benchmark::State& state)
{
    int frame = 0;
    std::vector<QImage> pictures;
    for (int i = 0; i < 8; ++i)
        pictures.push_back(movingPicture(i * 4));
    const QRect panel(600, 80, 360, 420);
    for (auto _ : state) {
        // The picture moves under the panel every frame; the panel blurs what is under it anew.
        const QImage& picture = pictures[static_cast<std::size_t>(frame++ % 8)];
        QPainter p(&target());
        p.drawImage(0, 0, picture);
        const QImage behind = picture.copy(panel);
        paintMidnightGlass(p, QRectF(panel), &behind);
    }
}

void BM_LiveBadge(benchmark::State& state)
{
    auto signal = std::make_shared<CallWaveSignal>();
    std::vector<double> tone(256);
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = 0.5 * std::sin(2 * 3.14159265 * 5 * static_cast<double>(n) / 256);
    for (auto _ : state) {
        signal->push(tone);
        const auto bands = signal->snapshot(Clock::system().now(), false, false);
        QPainter p(&target());
        ViewerLiveWave::paintBadge(p, QRectF(20, 20, 90, 36), bands);
    }
}

BENCHMARK(BM_Backdrop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlassOverMovingPicture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveBadge)->Unit(benchmark::kMicrosecond);

// Collects each benchmark's time per frame for the summary line.
class BudgetReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            perFrameMs[run.benchmark_name()] = run.GetAdjustedCPUTime() / 1000.0; // one core, in microseconds
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perFrameMs;
};

} // namespace
} // namespace velmora

int main(int argc, char** argv)
{
    velmora::bench::OffscreenBenchApplication app(argc, argv);
    velmora::BudgetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double total = 0;
    for (const auto& [name, ms] : reporter.perFrameMs)
        total += ms;
    std::printf("Midnight overlays together: %.3f ms of CPU a frame at 1000 x 680 (budget 4 ms, %.0f %% of it)\n", total,
                100 * total / 4);
    return total < 4 ? 0 : 1;
}
