// Decode-and-display cost per 1080p30 frame, split as the player splits it: decoding on the
// player's thread (libavcodec, pictures handed on as NV12, VideoSampleDecoder) and showing on the
// main thread (colour conversion at the drawn size, QPainter), against what a user would run
// instead, ffmpeg decoding the same stream at full speed (`ffmpeg -i ... -f null -`, ffplay's
// decoder without its window). Prints each cost and the ratio, then the ratio that counts, measured
// in alternating rounds (ours decoding and drawing the stream at its own size and scaled to a 720p
// window, then ffmpeg decoding it) with the medians of wall and CPU time per frame and the
// machine's load. The views are on screen (offscreen platform) and drawn into images the paint
// can write, so a scaled picture takes the path it takes in the app's window (scaled straight
// into it); each picture is drawn once it is there.
//
// Also the scale-and-convert alone (ScaleConvert), ours against libswscale, on one thread.
//
// Run: build/default/bench/bench_display_view [--rounds=5] (needs ffmpeg with libx264); pin it with
// taskset to the cores both sides may use. --rounds=0 leaves the rounds out (for callgrind).

#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "Velmora/media/display/NV12Scaler.h"
#include "Velmora/media/display/PictureDisplayView.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "Velmora/platform/SampleBufferDisplayLayer.h"
#include "base/MainQueue.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/media/display/PlanarChromaPicture.h"
#include "tests/platform/PictureFixtures.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QPainter>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace velmora {
namespace {

constexpr int frameCount = 150; // 5 s of 1080p30
const std::string encoding = "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(frameCount) +
                             " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 -b:v 8M -pix_fmt yuv420p"
                             " -colorspace bt709 -bsf:v h264_metadata=aud=insert";

std::vector<std::uint8_t>& stream()
{
    static std::vector<std::uint8_t> bytes = test::ffmpegElementaryStream(encoding, "h264");
    return bytes;
}

std::vector<SampleBufferRef>& samples()
{
    static std::vector<SampleBufferRef> s =
        test::compressedSamples(stream(), VideoFormatDescription::Codec::h264);
    return s;
}

// Decoding only: what the player's thread does per sample before a picture is handed over.
void BM_PlayerDecode(benchmark::State& state)
{
    VideoSampleDecoder decoder;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.decode(*samples()[i]));
        i = (i + 1) % samples().size();
    }
    if (decoder.failedCount() > 0) state.SkipWithError("decoding failed");
}

// Shows `sample` in an on-screen view and draws it as a window would, once the picture for it is
// there (scaled into the target by the paint, or by the view's worker where the paint cannot write it).
// Returns the paint's wall time: what the GUI thread spends drawing the picture.
double showAndDraw(PictureDisplayView& view, const SampleBufferRef& sample, QImage& target)
{
    view.enqueue(sample);
    if (!view.showsNewestPicture()) MainQueue::runUntil([&] { return view.showsNewestPicture(); }, std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    view.render(&target);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Showing only: what the main thread (and its band threads) does per decoded picture, drawn into
// a view of the given size as a window would show it.
void BM_ViewDisplay(benchmark::State& state)
{
    test::ensureApplication();
    // A few pictures in turn, so that every one is converted afresh.
    VideoSampleDecoder decoder;
    std::vector<SampleBufferRef> pictures;
    for (std::size_t i = 0; i < samples().size() && pictures.size() < 4; ++i)
        if (auto picture = decoder.decode(*samples()[i])) pictures.push_back(picture);
    if (pictures.size() < 4) return state.SkipWithError("decoding failed");
    PictureDisplayView view;
    view.resize(int(state.range(0)), int(state.range(1)));
    view.show();
    QImage target(view.size(), QImage::Format_RGB32);
    std::size_t i = 0;
    double painting = 0;
    const double cpuStart = bench::selfCpu();
    for (auto _ : state) {
        painting += showAndDraw(view, pictures[i], target);
        i = (i + 1) % pictures.size();
    }
    // The CPU column counts this thread only; this counts the band threads too.
    state.counters["process_CPU_ms"] = (bench::selfCpu() - cpuStart) * 1e3 / double(state.iterations());
    // The GUI thread's wall time in the paint alone.
    state.counters["paint_ms"] = painting * 1e3 / double(state.iterations());
}

// A BT.709 NV12 picture of diagonal ramps, moved by `n` so that pictures differ.
PixelBufferRef rampPicture(int width, int height, int n)
{
    auto picture = PixelBuffer::create(width, height, PixelFormat::nv12VideoRange);
    for (int p = 0; p < 2; ++p) {
        const auto& plane = picture->plane(p);
        for (int row = 0; row < plane.height; ++row)
            for (int i = 0; i < plane.width * (p + 1); ++i)
                plane.data[std::size_t(row) * plane.stride + std::size_t(i)] = std::uint8_t((i * 7 + row * 3 + n) % 220 + 16);
    }
    picture->colorTags.matrix = YCbCrMatrix::bt709;
    return picture;
}

// The scale-and-convert alone, a WxH NV12 picture to a window's size: our one-pass converter
// (own = 1) against libswscale's bilinear scale on one thread, the path the view took before; ours
// also in slices on `threads` threads (CPU time counts every thread of the process). With `fresh`
// each call takes the next of several pictures into the next of three targets, as the view
// does with a stream (every picture new, none of it in the cache); without, one picture
// into one target again and again. With `planar` the pictures also have their chroma planar, as
// the decoder's do, and ours reads that.
void BM_ScaleConvert(benchmark::State& state)
{
    const int width = int(state.range(0)), height = int(state.range(1));
    const int targetWidth = int(state.range(2)), targetHeight = int(state.range(3));
    const bool fresh = state.range(6) != 0, planar = state.range(7) != 0;
    std::vector<PixelBufferRef> pictures, targets;
    std::vector<test::PlanarChromaPicture> planarPictures;
    planarPictures.reserve(6);
    for (int n = 0; n < (fresh ? 6 : 1); ++n) {
        auto picture = rampPicture(width, height, n);
        if (planar) {
            planarPictures.push_back(test::planarChromaCopy(*picture));
            pictures.push_back(planarPictures.back().buffer);
        } else {
            pictures.push_back(picture);
        }
    }
    for (int n = 0; n < (fresh ? 3 : 1); ++n) targets.push_back(PixelBuffer::create(targetWidth, targetHeight, PixelFormat::bgra));
    NV12Scaler own({int(state.range(5)), true});
    PixelBufferScaler libswscale;
    std::size_t call = 0;
    for (auto _ : state) {
        const auto& picture = pictures[call % pictures.size()];
        const auto& target = targets[call % targets.size()];
        ++call;
        const bool done = state.range(4) ? own.scale(*picture, target->plane(0).data, target->plane(0).stride,
                                                     targetWidth, targetHeight)
                                         : libswscale.scale(*picture, *target);
        if (!done) return state.SkipWithError("could not scale");
        benchmark::ClobberMemory();
    }
}

// The viewer's window as it repaints: a 1080p picture filling a 1001x680 window by its shape
// (drawn 1209x680, its middle shown), on the view's two bands, then three small parts of it
// repainted under controls that change between pictures (a state pill, a time, a button), as
// a window's paints go; CPU per picture and its three small repaints.
void BM_ScaleParts(benchmark::State& state)
{
    const auto planar = test::planarChromaCopy(*rampPicture(1920, 1080, 0));
    constexpr int width = 1209, height = 680;
    const NV12Scaler::Part whole{104, 0, 1001, 680};
    const NV12Scaler::Part controls[] = {{124, 20, 64, 24}, {880, 640, 120, 20}, {1050, 630, 40, 40}};
    std::vector<std::uint32_t> window(std::size_t(whole.width) * std::size_t(whole.height));
    const std::size_t stride = std::size_t(whole.width) * 4;
    NV12Scaler scaler({2, true});
    for (auto _ : state) {
        bool done = scaler.scale(*planar.buffer, reinterpret_cast<std::uint8_t*>(window.data()), stride, width, height, whole);
        for (const auto& part : controls) {
            auto* at = window.data() + std::size_t(part.y) * std::size_t(whole.width) + std::size_t(part.x - whole.x);
            done = done && scaler.scale(*planar.buffer, reinterpret_cast<std::uint8_t*>(at), stride, width, height, part);
        }
        if (!done) return state.SkipWithError("could not scale");
        benchmark::ClobberMemory();
    }
}

// Both on one thread: the layer decoding compressed samples itself, as the view did before
// the player decoded (and as a caller that hands it compressed samples still does).
void BM_ViewDecodeAndDisplay(benchmark::State& state)
{
    test::ensureApplication();
    PictureDisplayView view;
    view.resize(int(state.range(0)), int(state.range(1)));
    view.show();
    QImage target(view.size(), QImage::Format_RGB32);
    std::size_t i = 0;
    for (auto _ : state) {
        showAndDraw(view, samples()[i], target);
        i = (i + 1) % samples().size();
    }
    if (view.displayLayer().status() == SampleBufferDisplayLayer::Status::failed)
        state.SkipWithError("decoding failed");
}

// A file of this process's own for ffmpeg to read the stream from: two runs of the bench at once
// (an old and a new build compared) would otherwise write and remove each other's.
std::filesystem::path streamFile(const std::string& use)
{
    return std::filesystem::temp_directory_path() /
           ("velmora-display-" + use + "-" + std::to_string(::getpid()) + ".h264");
}

// ffmpeg's wall time per frame for decoding the stream to nothing; the best of three runs.
double ffmpegSecondsPerFrame()
{
    const auto file = streamFile("bench");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream().data()), std::streamsize(stream().size()));
    }
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const std::string command =
            "ffmpeg -nostdin -hide_banner -benchmark -i '" + file.string() + "' -f null - 2>&1 | grep -o 'rtime=[0-9.]*'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) break;
        char line[128] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        if (!read) break;
        const double seconds = std::stod(std::string(line).substr(6)) / frameCount;
        if (best == 0 || seconds < best) best = seconds;
    }
    std::filesystem::remove(file);
    return best;
}

struct PerFrame {
    double wall = -1, cpu = -1; // seconds
};

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours: the view decoding and drawing the whole stream at the view's size, every thread of this
// process counted. The stream starts on a key frame, so each pass decodes afresh.
PerFrame oursPerFrame(PictureDisplayView& view, QImage& target)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::selfCpu();
    for (const auto& sample : samples()) showAndDraw(view, sample, target);
    if (view.displayLayer().status() == SampleBufferDisplayLayer::Status::failed) return {};
    return {since(start) / frameCount, (bench::selfCpu() - cpuStart) / frameCount};
}

// Ours decoding only, as the player's thread does, for the split of the figure above.
PerFrame decodePerFrame(VideoSampleDecoder& decoder)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::selfCpu();
    for (const auto& sample : samples()) benchmark::DoNotOptimize(decoder.decode(*sample));
    return {since(start) / frameCount, (bench::selfCpu() - cpuStart) / frameCount};
}

// How many times the rounds' file holds the stream, so that ffmpeg's long run is long enough for
// its start-up's spread (tens of milliseconds of CPU) to fall under a percent of it.
constexpr int fileRepeats = 4;

// ffmpeg: wall and CPU time per frame of decoding the file (the stream `fileRepeats` times over) to
// nothing, with its start-up taken out by running two lengths and dividing the difference.
PerFrame ffmpegPerFrame(const std::filesystem::path& file)
{
    auto run = [&](int frames) {
        const std::string command = "ffmpeg -nostdin -v error -i '" + file.string() + "' -frames:v " +
                                    std::to_string(frames) + " -f null - >/dev/null 2>&1";
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = bench::childrenCpu();
        if (std::system(command.c_str()) != 0) return PerFrame{};
        return PerFrame{since(start), bench::childrenCpu() - cpuStart};
    };
    constexpr int shortFrames = 30, longFrames = frameCount * fileRepeats;
    const PerFrame shortRun = run(shortFrames), longRun = run(longFrames);
    if (shortRun.wall < 0 || longRun.wall < 0) return {};
    const double frames = longFrames - shortFrames;
    return {(longRun.wall - shortRun.wall) / frames, (longRun.cpu - shortRun.cpu) / frames};
}

void printRounds(int rounds)
{
    const auto file = streamFile("rounds");
    {
        // The stream begins with its parameter sets and a key frame, so copies of it in a row
        // are one valid stream.
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < fileRepeats; ++i)
            out.write(reinterpret_cast<const char*>(stream().data()), std::streamsize(stream().size()));
    }
    test::ensureApplication();
    // At the picture's own size, and scaled to a 720p window.
    PictureDisplayView view, scaledView;
    view.resize(1920, 1080);
    scaledView.resize(1280, 720);
    view.show(), scaledView.show();
    QImage target(view.size(), QImage::Format_RGB32), scaledTarget(scaledView.size(), QImage::Format_RGB32);
    oursPerFrame(view, target); // warm: the decoder's threads, the converter's set-up
    oursPerFrame(scaledView, scaledTarget);
    const std::string loadBefore = bench::loadAverage();
    VideoSampleDecoder decoder;
    decodePerFrame(decoder);
    std::vector<double> oursWall, oursCpu, ffWall, ffCpu, wallRatio, cpuRatio, decodeWall, decodeCpu;
    std::vector<double> scaledWall, scaledCpu, scaledWallRatio, scaledCpuRatio;
    for (int round = 0; round < rounds; ++round) {
        const PerFrame decoding = decodePerFrame(decoder);
        decodeWall.push_back(decoding.wall), decodeCpu.push_back(decoding.cpu);
        const PerFrame ours = oursPerFrame(view, target);
        const PerFrame scaled = oursPerFrame(scaledView, scaledTarget);
        const PerFrame ffmpeg = ffmpegPerFrame(file);
        if (ours.wall <= 0 || scaled.wall <= 0 || ffmpeg.wall <= 0 || ffmpeg.cpu <= 0) continue;
        oursWall.push_back(ours.wall), oursCpu.push_back(ours.cpu);
        scaledWall.push_back(scaled.wall), scaledCpu.push_back(scaled.cpu);
        ffWall.push_back(ffmpeg.wall), ffCpu.push_back(ffmpeg.cpu);
        wallRatio.push_back(ours.wall / ffmpeg.wall), cpuRatio.push_back(ours.cpu / ffmpeg.cpu);
        scaledWallRatio.push_back(scaled.wall / ffmpeg.wall), scaledCpuRatio.push_back(scaled.cpu / ffmpeg.cpu);
    }
    // Where our CPU time goes, by thread name, over one more pass.
    auto threadsBefore = bench::threadCpu();
    oursPerFrame(view, target);
    std::printf("\nOur CPU per frame by thread, 1920x1080:\n");
    bench::printThreadCpu(threadsBefore, bench::threadCpu(), 1e3 / frameCount, "ms per frame");
    threadsBefore = bench::threadCpu();
    oursPerFrame(scaledView, scaledTarget);
    std::printf("\nOur CPU per frame by thread, scaled to 1280x720:\n");
    bench::printThreadCpu(threadsBefore, bench::threadCpu(), 1e3 / frameCount, "ms per frame");
    std::filesystem::remove(file);
    if (wallRatio.empty()) {
        std::printf("\nalternating rounds: could not measure (ffmpeg failed)\n");
        return;
    }
    std::printf("\nDecode + draw 1080p (view, 1920x1080) against ffmpeg -f null decode, medians of %zu alternating "
                "rounds, load %s -> %s:\n"
                "  wall ours %.3f ms, ffmpeg %.3f ms, ours / ffmpeg %.2f (%.2f-%.2f)\n"
                "  CPU  ours %.3f ms, ffmpeg %.3f ms, ours / ffmpeg %.2f (%.2f-%.2f)\n",
                wallRatio.size(), loadBefore.c_str(), bench::loadAverage().c_str(), bench::median(oursWall) * 1e3,
                bench::median(ffWall) * 1e3, bench::median(wallRatio),
                *std::min_element(wallRatio.begin(), wallRatio.end()),
                *std::max_element(wallRatio.begin(), wallRatio.end()), bench::median(oursCpu) * 1e3,
                bench::median(ffCpu) * 1e3, bench::median(cpuRatio), *std::min_element(cpuRatio.begin(), cpuRatio.end()),
                *std::max_element(cpuRatio.begin(), cpuRatio.end()));
    std::printf("Decode + draw scaled to 1280x720 against the same, same rounds:\n"
                "  wall ours %.3f ms, ours / ffmpeg %.2f (%.2f-%.2f)\n"
                "  CPU  ours %.3f ms, ours / ffmpeg %.2f (%.2f-%.2f)\n",
                bench::median(scaledWall) * 1e3, bench::median(scaledWallRatio),
                *std::min_element(scaledWallRatio.begin(), scaledWallRatio.end()),
                *std::max_element(scaledWallRatio.begin(), scaledWallRatio.end()), bench::median(scaledCpu) * 1e3,
                bench::median(scaledCpuRatio), *std::min_element(scaledCpuRatio.begin(), scaledCpuRatio.end()),
                *std::max_element(scaledCpuRatio.begin(), scaledCpuRatio.end()));
    std::printf("  of which our decoding alone (the player's thread): wall %.3f ms, CPU %.3f ms\n",
                bench::median(decodeWall) * 1e3, bench::median(decodeCpu) * 1e3);
}

// Keeps the mean time per iteration of each run for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
    }
    std::map<std::string, double> seconds;
};

} // namespace
} // namespace velmora

int main(int argc, char** argv)
{
    using namespace velmora;
    if (!test::haveFFmpeg() || samples().size() != std::size_t(frameCount)) {
        std::cerr << "ffmpeg with libx264 is needed to make the 1080p30 test stream\n";
        return 1;
    }
    benchmark::RegisterBenchmark("PlayerDecode/1920x1080", BM_PlayerDecode)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ViewDisplay", BM_ViewDisplay)
        ->Args({1920, 1080})
        ->Args({1280, 720})
        ->Args({960, 540})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ScaleConvert", BM_ScaleConvert)
        ->ArgNames({"w", "h", "to_w", "to_h", "own", "threads", "fresh", "planar"})
        ->Args({1920, 1080, 1280, 720, 0, 1, 0, 0})
        ->Args({1920, 1080, 1280, 720, 1, 1, 0, 0})
        ->Args({1920, 1080, 1280, 720, 1, 2, 0, 0})
        ->Args({1920, 1080, 1280, 720, 0, 1, 1, 0})
        ->Args({1920, 1080, 1280, 720, 1, 1, 1, 0})
        ->Args({1920, 1080, 1280, 720, 1, 1, 1, 1})
        ->Args({3840, 2160, 1280, 720, 0, 1, 0, 0})
        ->Args({3840, 2160, 1280, 720, 1, 1, 0, 0})
        ->Args({3840, 2160, 1280, 720, 1, 2, 0, 0})
        ->Args({1280, 720, 1920, 1080, 0, 1, 0, 0})
        ->Args({1280, 720, 1920, 1080, 1, 1, 0, 0})
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        // The least of the repetitions: what the work costs with the least interference from a busy machine.
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ScaleParts/1001x680", BM_ScaleParts)
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ViewDecodeAndDisplay", BM_ViewDecodeAndDisplay)
        ->Args({1920, 1080})
        ->Args({960, 540})
        ->Unit(benchmark::kMillisecond);
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(0, std::atoi(argv[i] + 9));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double reference = ffmpegSecondsPerFrame();
    if (reference <= 0) {
        std::cerr << "ffmpeg's decoding time could not be read\n";
        return 1;
    }
    std::printf("\nffmpeg -f null decode: %.3f ms per 1080p frame\n", reference * 1e3);
    for (const auto& [name, seconds] : reporter.seconds)
        std::printf("%-36s %.3f ms per frame, %.2fx ffmpeg\n", name.c_str(), seconds * 1e3, seconds / reference);
    if (rounds > 0) printRounds(rounds);
    return 0;
}
