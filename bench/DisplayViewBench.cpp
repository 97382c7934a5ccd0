// Decode-and-display cost per frame, split as the player splits it: decoding on the
// player's thread (libavcodec, pictures handed on as NV12, VideoSampleDecoder) and showing on the
// main thread (colour conversion at the drawn size, QPainter), against what a user would run
// instead, ffmpeg decoding the same stream at full speed (`ffmpeg -i ... -f null -`, ffplay's
// decoder without its window). Prints each cost and the ratio for 1080p H.264, then the ratios that
// count for each stream the app sends (1080p and 2160p; H.264, HEVC and 10-bit HLG HEVC), measured
// in alternating rounds (ours decoding and drawing the stream at its own size and scaled to a
// 1280x720 window, then ffmpeg decoding it) with the medians of wall and CPU time per frame (every
// thread counted) and the machine's load: one summary line per stream and view size. The views are on screen (offscreen platform) and drawn into images the paint
// can write, so a scaled picture takes the path it takes in the app's window (scaled straight
// into it); each picture is drawn once it is there.
//
// Also the scale-and-convert alone (ScaleConvert), ours against libswscale, on one thread.
//
// Run: build/default/bench/bench_display_view [--rounds=5] [--cases=TEXT] (needs ffmpeg with libx264
// and libx265); pin it with taskset to the cores both sides may use. --rounds=0 leaves the rounds out
// (for callgrind); --cases= runs only the streams whose name holds TEXT ("2160p", "HEVC").

#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "Velmora/media/codec/ParallelRows.h"
#include "Velmora/media/display/NV12Drawing.h"
#include "Velmora/media/display/NV12Scaler.h"
#include "Velmora/media/display/PictureDisplayView.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "Velmora/platform/SampleBufferDisplayLayer.h"
#include "base/MainQueue.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/media/display/PlanarChromaPicture.h"
#include "tests/media/display/TenBitPicture.h"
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

// The streams the app sends: H.264 and HEVC as its encoders make them (libx264 veryfast, libx265
// ultrafast, both zerolatency, a key frame a second), HEVC also in 10-bit HLG, at 1080p and 2160p.
struct StreamCase {
    const char* name;
    int width, height;
    bool hevc, hlg;
    int frames;
};

const std::vector<StreamCase>& streamCases()
{
    static const std::vector<StreamCase> cases = {
        {"1080p H.264 SDR", 1920, 1080, false, false, 150},      {"1080p HEVC SDR", 1920, 1080, true, false, 150},
        {"1080p HEVC 10-bit HLG", 1920, 1080, true, true, 150}, {"2160p H.264 SDR", 3840, 2160, false, false, 60},
        {"2160p HEVC SDR", 3840, 2160, true, false, 60},         {"2160p HEVC 10-bit HLG", 3840, 2160, true, true, 60},
    };
    return cases;
}

std::string encodingOf(const StreamCase& c)
{
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string bitrate = c.width > 1920 ? "15M" : "8M";
    std::string arguments = "-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " + std::to_string(c.frames) +
                            " -b:v " + bitrate + " -g 30 -bf 0 ";
    if (!c.hevc)
        return arguments + "-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -colorspace bt709 "
                           "-bsf:v h264_metadata=aud=insert";
    arguments += "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params log-level=error:keyint=30:scenecut=0 ";
    if (c.hlg)
        return arguments + "-pix_fmt yuv420p10le -profile:v main10 -color_primaries bt2020 -color_trc arib-std-b67 "
                           "-colorspace bt2020nc -bsf:v hevc_metadata=aud=insert";
    return arguments + "-pix_fmt yuv420p -colorspace bt709 -bsf:v hevc_metadata=aud=insert";
}

struct CaseStream {
    std::vector<std::uint8_t> bytes;
    std::vector<SampleBufferRef> samples;
};

// Each case's stream, made by ffmpeg once.
const CaseStream& streamOf(const StreamCase& c)
{
    static std::map<std::string, CaseStream> made;
    auto [it, added] = made.try_emplace(c.name);
    if (added) {
        it->second.bytes = test::ffmpegElementaryStream(encodingOf(c), c.hevc ? "hevc" : "h264");
        it->second.samples = test::compressedSamples(
            it->second.bytes, c.hevc ? VideoFormatDescription::Codec::hevc : VideoFormatDescription::Codec::h264);
    }
    return it->second;
}

// The 1080p H.264 stream the per-stage benchmarks below take.
constexpr int frameCount = 150; // 5 s of 1080p30
const std::vector<std::uint8_t>& stream() { return streamOf(streamCases()[0]).bytes; }
const std::vector<SampleBufferRef>& samples() { return streamOf(streamCases()[0]).samples; }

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
// Returns the paint's wall time (what the GUI thread spends drawing the picture) and the CPU of
// every thread meanwhile (the paint's band threads; the decoder's wait for the next sample).
struct PaintTime {
    double wall = 0, cpu = 0; // seconds
};
PaintTime showAndDraw(PictureDisplayView& view, const SampleBufferRef& sample, QImage& target)
{
    view.enqueue(sample);
    if (!view.showsNewestPicture()) MainQueue::runUntil([&] { return view.showsNewestPicture(); }, std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::selfCpu();
    view.render(&target);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bench::selfCpu() - cpuStart};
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
        painting += showAndDraw(view, pictures[i], target).wall;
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

// The conversion of a picture drawn at its own size alone (the own-size view's draw), NV12 with
// the decoder's planar chroma into a window-sized target, in bands on `threads` threads as the
// view converts; each call takes the next of three pictures into the next of two targets, as the
// view does with a stream (none of it in the cache at 2160p). CPU of every thread.
//
// With `ten_bit` the pictures are 10-bit as the decoder hands out HLG ones (three planes of words).
void BM_ConvertOwnSize(benchmark::State& state)
{
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool tenBit = state.range(3) != 0;
    std::vector<test::PlanarChromaPicture> eightBitPictures;
    std::vector<test::PlanarTenBitPicture> tenBitPictures;
    std::vector<PixelBufferRef> pictures;
    eightBitPictures.reserve(3), tenBitPictures.reserve(3);
    for (int n = 0; n < 3; ++n) {
        if (tenBit) {
            tenBitPictures.push_back(test::planarTenBitCopy(*test::tenBitCopy(*rampPicture(width, height, n))));
            pictures.push_back(tenBitPictures.back().buffer);
        } else {
            eightBitPictures.push_back(test::planarChromaCopy(*rampPicture(width, height, n)));
            pictures.push_back(eightBitPictures.back().buffer);
        }
    }
    std::vector<QImage> targets(2, QImage(width, height, QImage::Format_RGB32));
    for (auto& target : targets) target.fill(0); // its pages mapped, as a window's are
    ParallelRows bands(int(state.range(2)));
    std::size_t call = 0;
    for (auto _ : state) {
        const PixelBuffer& picture = *pictures[call % pictures.size()];
        QImage& target = targets[call % targets.size()];
        ++call;
        const NV12Drawing drawing(picture);
        bands.run(bands.threads(), [&](int band) {
            drawing.convertBand(picture, target.bits(), std::size_t(target.bytesPerLine()), band, bands.threads());
        });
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
std::filesystem::path streamFile(const std::string& use, bool hevc = false)
{
    return std::filesystem::temp_directory_path() /
           ("velmora-display-" + use + "-" + std::to_string(::getpid()) + (hevc ? ".hevc" : ".h264"));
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
    double paintCpu = 0;        // of cpu: the paints' (every thread during them)
};

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours: the view decoding and drawing the whole stream at the view's size, every thread of this
// process counted. The stream starts on a key frame, so each pass decodes afresh.
PerFrame oursPerFrame(PictureDisplayView& view, QImage& target, const std::vector<SampleBufferRef>& pictures)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::selfCpu();
    double paintCpu = 0;
    for (const auto& sample : pictures) paintCpu += showAndDraw(view, sample, target).cpu;
    if (view.displayLayer().status() == SampleBufferDisplayLayer::Status::failed) return {};
    const double n = double(pictures.size());
    return {since(start) / n, (bench::selfCpu() - cpuStart) / n, paintCpu / n};
}

// Ours decoding only, as the player's thread does, for the split of the figure above.
PerFrame decodePerFrame(VideoSampleDecoder& decoder, const std::vector<SampleBufferRef>& pictures)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = bench::selfCpu();
    for (const auto& sample : pictures) benchmark::DoNotOptimize(decoder.decode(*sample));
    const double n = double(pictures.size());
    return {since(start) / n, (bench::selfCpu() - cpuStart) / n};
}

// How many times the rounds' file holds the stream, so that ffmpeg's long run is long enough for
// its start-up's spread (tens of milliseconds of CPU) to fall under a percent of it.
constexpr int fileRepeats = 4;

// ffmpeg: wall and CPU time per frame of decoding the file (the stream `fileRepeats` times over) to
// nothing, with its start-up taken out by running two lengths and dividing the difference.
PerFrame ffmpegPerFrame(const std::filesystem::path& file, int streamFrames)
{
    auto run = [&](int frames) {
        const std::string command = "ffmpeg -nostdin -v error -i '" + file.string() + "' -frames:v " +
                                    std::to_string(frames) + " -f null - >/dev/null 2>&1";
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = bench::childrenCpu();
        if (std::system(command.c_str()) != 0) return PerFrame{};
        return PerFrame{since(start), bench::childrenCpu() - cpuStart};
    };
    const int shortFrames = 30, longFrames = streamFrames * fileRepeats;
    const PerFrame shortRun = run(shortFrames), longRun = run(longFrames);
    if (shortRun.wall < 0 || longRun.wall < 0) return {};
    const double frames = longFrames - shortFrames;
    return {(longRun.wall - shortRun.wall) / frames, (longRun.cpu - shortRun.cpu) / frames};
}

// One case's figures: the medians and spread of the alternating rounds.
struct CaseFigures {
    std::string name, view;
    std::size_t rounds = 0;
    double oursWall = 0, oursCpu = 0, ffWall = 0, ffCpu = 0;
    double wallRatio = 0, cpuRatio = 0, cpuRatioLow = 0, cpuRatioHigh = 0;
    double decodeCpu = 0;
    double paintCpu = 0;
};

// Alternating rounds for one stream: ours decoding and drawing it at its own size and scaled to
// a 1280x720 window, then ffmpeg decoding it; the medians for each view size.
std::vector<CaseFigures> measureCase(const StreamCase& c, int rounds)
{
    const CaseStream& made = streamOf(c);
    if (made.samples.size() != std::size_t(c.frames)) {
        std::printf("\n%s: ffmpeg could not make the stream\n", c.name);
        return {};
    }
    const auto file = streamFile("rounds", c.hevc);
    {
        // The stream begins with its parameter sets and a key frame, so copies of it in a row
        // are one valid stream.
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < fileRepeats; ++i)
            out.write(reinterpret_cast<const char*>(made.bytes.data()), std::streamsize(made.bytes.size()));
    }
    test::ensureApplication();
    PictureDisplayView view, scaledView;
    view.resize(c.width, c.height);
    scaledView.resize(1280, 720);
    view.show(), scaledView.show();
    QImage target(view.size(), QImage::Format_RGB32), scaledTarget(scaledView.size(), QImage::Format_RGB32);
    oursPerFrame(view, target, made.samples); // warm: the decoder's threads, the converter's set-up
    oursPerFrame(scaledView, scaledTarget, made.samples);
    VideoSampleDecoder decoder;
    decodePerFrame(decoder, made.samples);
    std::vector<double> oursWall, oursCpu, ffWall, ffCpu, wallRatio, cpuRatio, decodeCpu;
    std::vector<double> scaledWall, scaledCpu, scaledWallRatio, scaledCpuRatio, paintCpu, scaledPaintCpu;
    for (int round = 0; round < rounds; ++round) {
        decodeCpu.push_back(decodePerFrame(decoder, made.samples).cpu);
        const PerFrame ours = oursPerFrame(view, target, made.samples);
        const PerFrame scaled = oursPerFrame(scaledView, scaledTarget, made.samples);
        const PerFrame ffmpeg = ffmpegPerFrame(file, c.frames);
        if (ours.wall <= 0 || scaled.wall <= 0 || ffmpeg.wall <= 0 || ffmpeg.cpu <= 0) continue;
        oursWall.push_back(ours.wall), oursCpu.push_back(ours.cpu), paintCpu.push_back(ours.paintCpu);
        scaledPaintCpu.push_back(scaled.paintCpu);
        scaledWall.push_back(scaled.wall), scaledCpu.push_back(scaled.cpu);
        ffWall.push_back(ffmpeg.wall), ffCpu.push_back(ffmpeg.cpu);
        wallRatio.push_back(ours.wall / ffmpeg.wall), cpuRatio.push_back(ours.cpu / ffmpeg.cpu);
        scaledWallRatio.push_back(scaled.wall / ffmpeg.wall), scaledCpuRatio.push_back(scaled.cpu / ffmpeg.cpu);
    }
    // Where our CPU time goes, by thread name, over one more pass at the view's own size.
    const auto threadsBefore = bench::threadCpu();
    oursPerFrame(view, target, made.samples);
    std::printf("\nOur CPU per frame by thread, %s at %dx%d:\n", c.name, c.width, c.height);
    bench::printThreadCpu(threadsBefore, bench::threadCpu(), 1e3 / double(c.frames), "ms per frame");
    // Which road the pictures took: whole pictures converted into the view's own image and copied
    // (rather than straight into the target), pictures scaled by the paint, by the worker.
    std::printf("  own size: %llu of its pictures converted on the side; 1280x720: %llu scaled by the paint, %llu "
                "converted by a paint off the window\n",
                static_cast<unsigned long long>(view.ownSizeConversions()),
                static_cast<unsigned long long>(scaledView.paintScales()),
                static_cast<unsigned long long>(scaledView.conversionsOnPaint()));
    std::filesystem::remove(file);
    if (wallRatio.empty()) {
        std::printf("%s: could not measure (ffmpeg failed)\n", c.name);
        return {};
    }
    const auto figures = [&](const char* viewName, const std::vector<double>& wall, const std::vector<double>& cpu,
                             const std::vector<double>& wr, const std::vector<double>& cr,
                             const std::vector<double>& paint) {
        CaseFigures f;
        f.name = c.name;
        f.view = viewName;
        f.rounds = wr.size();
        f.oursWall = bench::median(wall), f.oursCpu = bench::median(cpu);
        f.ffWall = bench::median(ffWall), f.ffCpu = bench::median(ffCpu);
        f.wallRatio = bench::median(wr), f.cpuRatio = bench::median(cr);
        f.cpuRatioLow = *std::min_element(cr.begin(), cr.end());
        f.cpuRatioHigh = *std::max_element(cr.begin(), cr.end());
        f.decodeCpu = bench::median(decodeCpu);
        f.paintCpu = bench::median(paint);
        return f;
    };
    const std::string own = std::to_string(c.width) + "x" + std::to_string(c.height);
    return {figures(own.c_str(), oursWall, oursCpu, wallRatio, cpuRatio, paintCpu),
            figures("1280x720", scaledWall, scaledCpu, scaledWallRatio, scaledCpuRatio, scaledPaintCpu)};
}

void printRounds(int rounds, const std::string& only)
{
    const std::string loadBefore = bench::loadAverage();
    std::vector<CaseFigures> all;
    for (const StreamCase& c : streamCases())
        if (std::string(c.name).find(only) != std::string::npos)
            for (CaseFigures& f : measureCase(c, rounds)) all.push_back(std::move(f));
    std::printf("\nDecode + draw against ffmpeg -f null decoding the same stream, CPU of every thread per frame, "
                "medians of %d alternating rounds, load %s -> %s:\n",
                rounds, loadBefore.c_str(), bench::loadAverage().c_str());
    for (const CaseFigures& f : all)
        std::printf("  %-22s view %-9s CPU ours %7.3f ms (decoding %7.3f, paint %6.3f), ffmpeg %7.3f ms, ratio %.2f "
                    "(%.2f-%.2f); wall ours %7.3f ms, ffmpeg %7.3f ms, ratio %.2f\n",
                    f.name.c_str(), f.view.c_str(), f.oursCpu * 1e3, f.decodeCpu * 1e3, f.paintCpu * 1e3, f.ffCpu * 1e3,
                    f.cpuRatio,
                    f.cpuRatioLow, f.cpuRatioHigh, f.oursWall * 1e3, f.ffWall * 1e3, f.wallRatio);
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
    benchmark::RegisterBenchmark("ConvertOwnSize", BM_ConvertOwnSize)
        ->ArgNames({"w", "h", "threads", "ten_bit"})
        ->Args({1920, 1080, 2, 0})
        ->Args({3840, 2160, 1, 0})
        ->Args({3840, 2160, 2, 0})
        ->Args({3840, 2160, 4, 0})
        ->Args({1920, 1080, 2, 1})
        ->Args({3840, 2160, 2, 1})
        ->MeasureProcessCPUTime()
        ->UseRealTime()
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
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(0, std::atoi(argv[i] + 9));
        if (std::strncmp(argv[i], "--cases=", 8) == 0) only = argv[i] + 8;
    }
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
    if (rounds > 0) printRounds(rounds, only);
    return 0;
}
