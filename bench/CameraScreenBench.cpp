// The camera screen at 1000 x 680 over a moving 1080p30 picture: CPU per second of drawing the
// picture alone, and with the live overlay shown (status line, notices, status lines, share-code
// card, control bar); the goal is an overlay that adds under 20 %. Each frame goes through the
// window's own repaint path, as the camera preview's does: the picture asks for a repaint, and Qt
// draws what lies over it again. The same screen with the chrome drawn afresh on every frame (no
// kept pictures) shows what the kept pictures save, and the same screen with its chrome hidden
// isolates the chrome's own cost from the screen around the picture. Then the frame-time jitter of the picture
// while the chrome fades out and back every half second, drawn from a 30 fps timer on the GUI
// thread's event loop.
//
// Run: build/default/bench/bench_camera_screen

#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/camera/model/CameraScreenServices.h"
#include "tests/support/clock/TestClock.h"
#include "bench/OffscreenBench.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

namespace velmora {
namespace {

const QSize screenSize(1000, 680);

// A 1080p picture that changes every frame, drawn filling the widget as the preview does.
class MovingPicture : public QWidget {
public:
    explicit MovingPicture(QWidget* parent = nullptr) : QWidget(parent), frame_(1920, 1080, QImage::Format_RGB32)
    {
        setAttribute(Qt::WA_OpaquePaintEvent); // as the camera preview: every pixel is its own
        advance();
    }
    void advance()
    {
        ++count_;
        QPainter p(&frame_);
        QLinearGradient shade(0, 0, 1920, 1080);
        shade.setColorAt(0, QColor::fromHsv((count_ * 3) % 360, 160, 200));
        shade.setColorAt(1, QColor::fromHsv((count_ * 3 + 120) % 360, 160, 90));
        p.fillRect(frame_.rect(), shade);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(960 + 600 * std::sin(count_ * 0.05), 540), 160, 160);
    }
    /// The next picture, drawn through the window's repaint path at once.
    void nextFrame()
    {
        advance();
        repaint();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), frame_);
    }

private:
    QImage frame_;
    int count_ = 0;
};

// The model's requests go nowhere: only drawing is measured.
class NoServices final : public CameraScreenServices {
public:
    void approveControllerRequest() override {}
    void denyControllerRequest() override {}
    void endControl(const std::string&) override {}
    void toggleStreaming() override {}
    void stopStreaming() override {}
    void pauseSharing() override {}
    void toggleAudioMute() override {}
    void setStreamingQuality(StreamingQualityPreset) override {}
    void syncCaptureContext() override {}
    void publishCameraState(bool) override {}
    void setSharedCameraEnabled(bool) override {}
    void restoreCaptureAfterConversation(bool) override {}
    void setDuplexInput(bool) override {}
    void enableTalkback() override {}
    void resetSession() override {}
    void setTwoWay(std::optional<TwoWayConfiguration>) override {}
    void setReturnToConversationViewer(bool) override {}
    void moveCallPlayerToSession() override {}
    void endSharedSession() override {}
    std::optional<ConversationJoinRequest> acceptJoin() override { return std::nullopt; }
    void beginCall() override {}
    void declineJoin() override {}
    void toggleCallCamera() override {}
    void toggleCallSpeaking() override {}
    void stopSpeaking() override {}
    void sendCallMessage(const std::string&, const std::string&) override {}
    void publishLeft() override {}
    void leaveCall() override {}
    void setJoinsAllowed(bool) override {}
    void setCallCameraEnabled(bool) override {}
    std::optional<std::string> toggleStudioTake() override { return std::nullopt; }
    void switchCamera(const std::string&, SwitchDone done) override { done(std::nullopt); }
    void switchMicrophone(const std::string&, SwitchDone done) override { done(std::nullopt); }
};

// A live open share with viewers' chat and the chrome shown.
struct Screen {
    TestClock clock;
    NoServices services;
    CameraScreenModel model{{&clock, [](std::function<void()> work) { work(); }, &services}};
    MovingPicture* picture = new MovingPicture;
    CameraScreenView view{model, [this] {
                              CameraScreenView::Parts parts;
                              parts.picture = picture;
                              return parts;
                          }()};

    Screen()
    {
        CameraScreenInputs in;
        in.isCaptureReady = true;
        in.sharingState = CameraSharingState::ready;
        RedeemedDeviceRecord record;
        record.capabilities.srt = true;
        record.endpoints.streamId = "acme/cam-a/live";
        record.code = "123456";
        record.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456",
                                             "https://example.test/iphone/123456"};
        in.record = record;
        model.onChange = [this] { view.refresh(); };
        view.resize(screenSize);
        model.appear(in);
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        in.viewerCount = 2;
        model.update(in);
        CameraViewerMessage chat;
        chat.id = "m1";
        chat.senderName = "Stage";
        chat.message = "Looks great from here";
        model.enqueueOperatorToast(chat);
        model.pressShareKey();
        view.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// One second of 30 fps video per iteration: the picture alone in a window of the same size.
void BM_PictureAlone(benchmark::State& state)
{
    QWidget window;
    auto* picture = new MovingPicture(&window);
    window.resize(screenSize);
    picture->setGeometry(window.rect());
    window.show();
    for (auto _ : state)
        for (int frame = 0; frame < 30; ++frame) picture->nextFrame();
}

// The same window as below, the camera screen with its picture, but every piece of the chrome
// hidden: what is left to the chrome's account is then the chrome alone, not the difference
// between two windows.
void BM_ScreenWithoutChrome(benchmark::State& state)
{
    Screen screen;
    int hidden = 0;
    for (QWidget* w : screen.view.findChildren<QWidget*>()) {
        if (w == screen.picture || w->isAncestorOf(screen.picture) || screen.picture->isAncestorOf(w) || w->isHidden()) continue;
        w->hide();
        ++hidden;
    }
    if (hidden == 0) state.SkipWithError("no chrome to hide");
    for (auto _ : state)
        for (int frame = 0; frame < 30; ++frame) screen.picture->nextFrame();
    state.counters["hidden widgets"] = hidden;
}

void BM_PictureWithOverlay(benchmark::State& state)
{
    Screen screen;
    if (!screen.model.liveChromeVisible()) state.SkipWithError("the chrome is not shown");
    const bool keptPictures = state.range(0) != 0;
    std::vector<MidnightPieceCache*> caches;
    for (QWidget* w : screen.view.findChildren<QWidget*>())
        if (auto* cache = dynamic_cast<MidnightPieceCache*>(w->graphicsEffect())) {
            if (keptPictures) caches.push_back(cache);
            else w->setGraphicsEffect(nullptr);
        }
    state.SetLabel(keptPictures ? "chrome kept as pictures" : "chrome drawn on every frame");
    int rendersBefore = 0;
    for (MidnightPieceCache* cache : caches) rendersBefore += cache->renders();
    int frames = 0;
    for (auto _ : state)
        for (int frame = 0; frame < 30; ++frame, ++frames) screen.picture->nextFrame();
    int renders = -rendersBefore;
    for (MidnightPieceCache* cache : caches) renders += cache->renders();
    if (keptPictures) state.counters["chrome redraws"] = renders;
    state.counters["frames"] = frames;
}
// Qt scales large pictures on worker threads: the CPU of the whole process is what counts. On a
// shared machine single runs vary by a third; the medians of five runs are compared.
BENCHMARK(BM_PictureAlone)->MeasureProcessCPUTime()->MinTime(2)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenWithoutChrome)->MeasureProcessCPUTime()->MinTime(2)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureWithOverlay)
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->MinTime(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") {
                // The name without its settings: "BM_PictureWithOverlay/1/process_time".
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
                cpuMs[name + "/process_time"] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuMs;
};

// Frame intervals of the picture drawn from a 30 fps timer while the chrome hides and returns.
void frameJitter()
{
    Screen screen;
    std::vector<double> intervals;
    QElapsedTimer clock;
    clock.start();
    double last = -1;
    int frames = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        screen.picture->nextFrame();
        const double now = clock.nsecsElapsed() / 1e6;
        if (last >= 0) intervals.push_back(now - last);
        last = now;
        if (++frames % 15 == 0) {
            // Every half second the chrome starts fading out (its 4 s wait passes) or back in.
            if (screen.model.liveChromeRevealed()) screen.clock.advance(std::chrono::seconds(4));
            else screen.model.revealLiveChrome();
        }
        if (frames >= 300) QCoreApplication::quit();
    });
    tick.start(33);
    QCoreApplication::exec();
    std::sort(intervals.begin(), intervals.end());
    const double mean = std::accumulate(intervals.begin(), intervals.end(), 0.0) / double(intervals.size());
    double variance = 0;
    for (double v : intervals) variance += (v - mean) * (v - mean);
    const double deviation = std::sqrt(variance / double(intervals.size()));
    std::printf("Frame interval while the chrome animates (%zu frames, 33 ms timer): mean %.2f ms, p50 %.2f, p99 %.2f, max %.2f, "
                "std dev %.2f ms\n",
                intervals.size(), mean, intervals[intervals.size() / 2], intervals[intervals.size() * 99 / 100], intervals.back(),
                deviation);
}

} // namespace
} // namespace velmora

int main(int argc, char** argv)
{
    velmora::bench::OffscreenBenchApplication app(argc, argv);
    velmora::Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double alone = reporter.cpuMs["BM_PictureAlone/process_time"];
    const double overlay = reporter.cpuMs["BM_PictureWithOverlay/1/process_time"];
    const double uncached = reporter.cpuMs["BM_PictureWithOverlay/0/process_time"];
    const double bare = reporter.cpuMs["BM_ScreenWithoutChrome/process_time"];
    if (alone > 0 && uncached > 0)
        std::printf("Without kept pictures the overlay adds %.1f %% (%.1f ms against %.1f ms)\n", 100 * (uncached - alone) / alone, uncached,
                    alone);
    bool ok = true;
    if (alone > 0 && overlay > 0) {
        const double added = 100 * (overlay - alone) / alone;
        std::printf("CPU per second of 1080p30 drawn at 1000 x 680: picture %.1f ms, with the overlay %.1f ms: the overlay adds %.1f %% "
                    "(goal under 20 %%)\n",
                    alone, overlay, added);
        ok = added < 20;
    }
    // The goal is judged on the same window with and without the chrome when both ran.
    if (bare > 0 && overlay > 0) {
        const double added = 100 * (overlay - bare) / bare;
        std::printf("The same window without the chrome %.1f ms, with it %.1f ms: the chrome adds %.1f %% (goal under 20 %%)\n", bare,
                    overlay, added);
        ok = added < 20;
    }
    velmora::frameJitter();
    return ok ? 0 : 1;
}
