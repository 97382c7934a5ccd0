// Cost of capturing one frame of a display and converting it for the encoder (XShm read,
// cursor, BGRA to 4:2:0), at 1080p and 2160p, against `ffmpeg -f x11grab` capturing the same
// private Xvfb display in the same run (its x11grab reads through XShm too and converts to
// NV12 with libswscale). Prints the ratio per size, by wall time and by CPU time (ours converts
// a large frame in bands on a few threads with its own converter, libswscale's result within
// one code value; ffmpeg's command converts on one thread), and each side's Xvfb copy is the
// server's CPU, counted on neither side.
#include "Velmora/capture/ScreenFrameConverter.h"
#include "Velmora/platform/x11/X11Connection.h"
#include "Velmora/platform/x11/X11ShmGrabber.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/XvfbServer.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using namespace std::chrono_literals;

struct TestScreen {
    int width, height;
    std::unique_ptr<test::XvfbServer> xvfb;
    std::unique_ptr<test::ChildProcess> painter;
    x11::DisplayPtr display;
};

std::map<std::string, TestScreen> screens;

// One frame: read the root window into a shared-memory buffer, draw the cursor, convert.
void captureAndConvert(benchmark::State& state, TestScreen& screen, bool hdr)
{
    Display* d = screen.display.get();
    x11::X11ShmGrabber grabber(d, 3, {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709});
    XWindowAttributes root{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &root);
    if (!grabber.configure(screen.width, screen.height, root.depth, root.visual)) {
        state.SkipWithError("XShm setup failed");
        return;
    }
    ScreenFrameConverter converter(screen.width, screen.height, hdr);
    for (auto _ : state) {
        PixelBufferRef picture = grabber.grab(DefaultRootWindow(d), 0, 0);
        if (!picture) {
            state.SkipWithError("grab failed");
            return;
        }
        x11::drawCursor(x11::cursorImage(d), *picture, 0, 0);
        auto sample = SampleBuffer::makeImage(picture, {MediaTime(1, 60), MediaTime(0, 60), MediaTime::invalid()});
        auto converted = converter.convert(picture, *sample);
        benchmark::DoNotOptimize(converted);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct PerFrame {
    double wall = -1, cpu = -1; // seconds
};

// Wall and CPU time per frame of ffmpeg's x11grab to NV12, with its start-up cost taken out by
// running two lengths and dividing the difference.
PerFrame ffmpegPerFrame(const TestScreen& screen)
{
    auto run = [&](int frames) {
        const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = bench::childrenCpu();
        const auto result = test::runProcess({"ffmpeg", "-v", "error", "-f", "x11grab", "-framerate", "1000",
                                                 "-video_size", size, "-draw_mouse", "1", "-i", screen.xvfb->display(),
                                                 "-frames:v", std::to_string(frames), "-pix_fmt", "nv12", "-f", "null",
                                                 "-"},
                                                300);
        if (result.exitCode != 0) return PerFrame{};
        return PerFrame{seconds(std::chrono::steady_clock::now() - start), bench::childrenCpu() - cpuStart};
    };
    const PerFrame shortRun = run(30), longRun = run(230);
    if (shortRun.wall < 0 || longRun.wall < 0) return {};
    return {(longRun.wall - shortRun.wall) / 200.0, (longRun.cpu - shortRun.cpu) / 200.0};
}

PerFrame ourPerFrame(TestScreen& screen)
{
    Display* d = screen.display.get();
    x11::X11ShmGrabber grabber(d, 3, {});
    XWindowAttributes root{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &root);
    grabber.configure(screen.width, screen.height, root.depth, root.visual);
    ScreenFrameConverter converter(screen.width, screen.height, false);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::selfCpu();
    for (int i = 0; i < 200; ++i) {
        PixelBufferRef picture = grabber.grab(DefaultRootWindow(d), 0, 0);
        if (!picture) return {};
        x11::drawCursor(x11::cursorImage(d), *picture, 0, 0);
        auto sample = SampleBuffer::makeImage(picture, {});
        benchmark::DoNotOptimize(converter.convert(picture, *sample));
    }
    return {seconds(std::chrono::steady_clock::now() - start) / 200.0, (bench::selfCpu() - cpuStart) / 200.0};
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!test::XvfbServer::available()) {
        std::fprintf(stderr, "Xvfb is not installed (package xvfb): nothing to measure\n");
        return 1;
    }
    const std::string painter = std::string(VELMORA_BINARY_DIR) + "/tests/support/x11/velmora-test-pattern-window";
    for (auto [name, w, h] : {std::tuple{"1080p", 1920, 1080}, std::tuple{"2160p", 3840, 2160}}) {
        TestScreen& s = screens[name];
        s.width = w, s.height = h;
        s.xvfb = std::make_unique<test::XvfbServer>(w, h);
        if (!s.xvfb->ok()) {
            std::fprintf(stderr, "Xvfb failed: %s\n", s.xvfb->failure().c_str());
            return 1;
        }
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.environment = {"DISPLAY=" + s.xvfb->display()};
        s.painter = std::make_unique<test::ChildProcess>(std::vector<std::string>{painter, "--root"}, options);
        s.painter->readLine(10s);
        auto opened = x11::openDisplay(s.xvfb->display());
        if (!opened.ok()) return 1;
        s.display = std::move(*opened);
        benchmark::RegisterBenchmark((std::string("ScreenCapture/SDR/") + name).c_str(),
                                     [&s](benchmark::State& st) { captureAndConvert(st, s, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ScreenCapture/HDR/") + name).c_str(),
                                     [&s](benchmark::State& st) { captureAndConvert(st, s, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();

    // Rounds take turns (ours, then ffmpeg) so that a change in the machine's load falls on both
    // sides; the figures are medians over the rounds.
    int rounds = 3;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    std::printf("\nCapture + conversion to NV12 per frame, ours against ffmpeg -f x11grab (same display, same run, "
                "medians of %d alternating rounds):\n",
                rounds);
    for (auto& [name, s] : screens) {
        std::vector<double> oursWall, oursCpu, ffWall, ffCpu, wallRatio, cpuRatio;
        for (int round = 0; round < rounds; ++round) {
            const PerFrame ours = ourPerFrame(s);
            const PerFrame ffmpeg = ffmpegPerFrame(s);
            if (ffmpeg.wall <= 0 || ours.wall <= 0 || ffmpeg.cpu <= 0) continue;
            oursWall.push_back(ours.wall), oursCpu.push_back(ours.cpu);
            ffWall.push_back(ffmpeg.wall), ffCpu.push_back(ffmpeg.cpu);
            wallRatio.push_back(ours.wall / ffmpeg.wall), cpuRatio.push_back(ours.cpu / ffmpeg.cpu);
        }
        if (wallRatio.empty()) {
            std::printf("  %s: could not measure (ffmpeg missing or failed)\n", name.c_str());
            continue;
        }
        std::printf("  %s: wall ours %.2f ms, ffmpeg %.2f ms, ours / ffmpeg %.2f (%.2f-%.2f); CPU ours %.2f ms, "
                    "ffmpeg %.2f ms, ours / ffmpeg %.2f (%.2f-%.2f)\n",
                    name.c_str(), bench::median(oursWall) * 1e3, bench::median(ffWall) * 1e3, bench::median(wallRatio),
                    *std::min_element(wallRatio.begin(), wallRatio.end()),
                    *std::max_element(wallRatio.begin(), wallRatio.end()), bench::median(oursCpu) * 1e3,
                    bench::median(ffCpu) * 1e3, bench::median(cpuRatio),
                    *std::min_element(cpuRatio.begin(), cpuRatio.end()),
                    *std::max_element(cpuRatio.begin(), cpuRatio.end()));
    }
    for (auto& [name, s] : screens) {
        s.display.reset();
        s.painter.reset();
        s.xvfb.reset();
    }
    benchmark::Shutdown();
    return 0;
}
