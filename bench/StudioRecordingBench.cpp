// Studio takes, against what a user would do instead:
// - CPU per second of a 1080p30 take (H.264 at 8 Mbit/s and AAC encoded, cut into CMAF
//   fragments, staged and uploaded to the web-API stand-in on loopback), against the ffmpeg
//   command encoding the same pictures and sound into fragmented MP4 (goal: at most 1.15x);
// - upload throughput of staged fragments on loopback through our uploader, against curl
//   putting the same files to the same server one after another (goal: limited by the server,
//   at least 200 MB/s): to the web-API stand-in (one connection per request, as it answers),
//   and to a keep-alive sink that only counts what it reads (tests/support/https/PutSink), which
//   shows what the uploader itself can do. Medians of several runs, each side by side.
// The stand-in runs as its own process, so its CPU is not counted as ours.
//   bench_studio_recording [all|take|upload] [upload runs=5]
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "bench/BenchSupport.h"
#include "bench/RawPictures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestPattern.h"
#include "tests/support/https/PutSink.h"

#include <QCoreApplication>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>

using namespace velmora;

namespace {

constexpr int w = 1920, h = 1080, fps = 30, takeSeconds = 6, frames = fps * takeSeconds;

// A one-shot latch: done is never reset, so a set() that comes before wait() is not lost. wait()
// returns false only if the limit passes with done still false.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    void set()
    {
        std::lock_guard lock(mutex);
        done = true;
        // Notifying under the lock keeps a waiter from returning, and destroying this stack
        // object, while notify_all is still running.
        changed.notify_all();
    }
    bool wait(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done; });
    }
};

// Interleaved stereo with the same 440 Hz sample on both sides, so the result holds twice
// frameCount values: 288000 frames give 576000.
std::vector<std::int16_t> tone(int frameCount)
{
    std::vector<std::int16_t> pcm(std::size_t(frameCount) * 2);
    for (int i = 0; i < frameCount; ++i) pcm[2 * i] = pcm[2 * i + 1] = std::int16_t(6000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    return pcm;
}

// Returns this process's CPU seconds for the take, or -1. Frames are pushed without pacing, and
// the count runs until the recorder reports everything confirmed, so encoding, staging and
// uploading in this process are all included.
double ourTake(const std::vector<PixelBufferRef>& pictures, const std::vector<std::int16_t>& pcm, const std::string& api)
{
    RecordingCMAFConfig::setAPIBase(api);
    CMAFRecorder::Options options;
    options.slug = "bench";
    options.participantId = "Cam-1";
    // Size, rate, codec and bitrate must stay in step with the arguments in ffmpegTake, or the
    // ratio compares different work.
    options.profile = TransportProfile::Video::make(Size{double(w), double(h)}, fps, TransportProfile::VideoCodec::h264,
                                                    8'000'000, 1.0);
    auto made = CMAFRecorder::create(options);
    if (!made) return -1;
    auto recorder = *made;
    Waiter sealed;
    // Set before the first frame so no report is missed. Both flags must hold in the same report
    // before the wait ends.
    recorder->onHealth = [&](const RecordingHealth& health) {
        if (health.emissionComplete && health.allConfirmed) sealed.set();
    };
    const double start = bench::selfCpu();
    for (int i = 0; i < frames; ++i) {
        // The pictures repeat while the time runs on: with 30 pictures, frame 45 shows picture 15
        // at 1.5 s.
        recorder->appendVideo(pictures[std::size_t(i % pictures.size())], MediaTime(i, fps));
        // One video frame lasts 48000 / 30 = 1600 sound frames of 4 bytes. The source offset
        // counts samples, so it steps by 3200; the last block, 179, ends at 576000, exactly the
        // end of pcm. A longer take or another rate needs pcm and these numbers changed together.
        std::vector<std::uint8_t> block(1600 * 4);
        std::memcpy(block.data(), pcm.data() + std::size_t(i) * 3200, block.size());
        recorder->appendAudio(block, MediaTime(i, fps), 2, 48000.0);
    }
    recorder->stop();
    if (!sealed.wait(std::chrono::seconds(300))) return -1;
    return bench::selfCpu() - start;
}

// Returns the CPU seconds added by child processes, or -1 if ffmpeg exits with an error. The input
// format is spelled out because raw files carry no header, so it must match what main writes.
double ffmpegTake(const std::filesystem::path& raw, const std::filesystem::path& sound, const std::filesystem::path& out)
{
    const double start = bench::childrenCpu();
    const auto r = test::runProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30", "-i",
         raw.string(), "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", sound.string(), "-c:v", "libx264", "-preset",
         "veryfast", "-tune", "zerolatency", "-profile:v", "baseline", "-x264-params", "scenecut=0", "-g", "30", "-b:v",
         "8M", "-bf", "0", "-c:a", "aac", "-b:a", "128k", "-movflags", "cmaf+frag_keyframe", "-frag_duration", "2000000",
         out.string()},
        600);
    return r.exitCode == 0 ? bench::childrenCpu() - start : -1;
}

// Returns wall-clock seconds from resume() to the last confirmation, or -1 after 300 s. names must
// not be empty, since only a confirmation can end the wait.
double uploadSeconds(const std::filesystem::path& staging, const std::vector<std::string>& names, const std::string& api)
{
    // A journal left by the previous run would mark everything confirmed.
    std::filesystem::remove(staging / "upload-journal.json");
    auto uploader = FragmentUploader::make("bench", "upload-1", staging,
                                           FragmentUploader::Endpoint::studio(api, "bench", "upload-1"), true);
    Waiter all;
    // Atomic because confirmations may arrive on another thread. Comparing the result of the
    // increment lets exactly one call see the full count.
    std::atomic<std::size_t> confirmed{0};
    const std::size_t wanted = names.size();
    uploader->onConfirmed = [&](const std::string&) {
        if (++confirmed == wanted) all.set();
    };
    for (std::size_t i = 0; i < names.size(); ++i) uploader->enqueue(names[i], staging / names[i], false, std::int64_t(i));
    uploader->drain();
    // The clock starts after queueing and drain(), which keeps that preparation out of the figure.
    const auto start = std::chrono::steady_clock::now();
    uploader->resume();
    if (!all.wait(std::chrono::seconds(300))) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One curl process takes all the files as -T and URL pairs, so its start-up is paid once and is
// part of the time.
double curlSeconds(const std::filesystem::path& staging, const std::vector<std::string>& names, const std::string& api)
{
    if (!test::haveProgram("curl")) return -1;
    // The empty Expect header stops curl from asking for a 100 Continue and pausing for it before
    // each large body.
    std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: video/mp4", "-H", "Expect:"};
    for (const auto& name : names) {
        args.emplace_back("-T");
        args.push_back((staging / name).string());
        args.push_back(api + "/recording/bench/cmaf/curl-1/" + name);
    }
    const auto start = std::chrono::steady_clock::now();
    if (test::runProcess(args, 300).exitCode != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, leaving the caller's run order alone. An even count gives the upper middle
// value: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string what = argc > 1 ? argv[1] : "all";
    // atoi gives 0 for text that is not a number, which becomes 1 run, not the default 5.
    const int uploadRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    test::TemporaryDirectory dir;
    ::setenv("VELMORA_RECORDINGS_ROOT", (dir / "root").c_str(), 1);
    test::ChildProcess::Options options;
    options.stdoutPipe = true;
    options.stdinPipe = true;
    test::ChildProcess standIn({VELMORA_WEBAPI_STANDIN}, options);
    const auto portLine = standIn.readLine(std::chrono::seconds(10));
    // rfind with position 0 tests only the start of the line; substr(5) below then drops "port ".
    if (!portLine || portLine->rfind("port ", 0) != 0) {
        std::printf("the stand-in did not start\n");
        return 1;
    }
    const std::string api = "http://127.0.0.1:" + portLine->substr(5) + "/api";

    if (what == "all" || what == "take") {
        std::vector<PixelBufferRef> pictures;
        for (int i = 0; i < 30; ++i) pictures.push_back(test::movingPattern(w, h, PixelFormat::nv12VideoRange, i));
        const auto pcm = tone(48000 * takeSeconds);
        {
            bench::writeRawNV12(dir / "frames.nv12", pictures, frames, w);
            std::ofstream(dir / "sound.s16", std::ios::binary)
                .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
        }
        const double ours = ourTake(pictures, pcm, api);
        const double theirs = ffmpegTake(dir / "frames.nv12", dir / "sound.s16", dir / "ffmpeg.mp4");
        if (ours < 0 || theirs < 0) {
            std::printf("take failed (ours %.2f, ffmpeg %.2f)\n", ours, theirs);
            return 1;
        }
        std::printf("studio take 1080p30 H.264 8 Mbit/s + AAC, %d s, fragmented, staged and uploaded: ours %.2f s CPU "
                    "(%.2f per second), ffmpeg to fragmented MP4 %.2f s CPU; ratio %.2f (goal <= 1.15)\n",
                    takeSeconds, ours, ours / takeSeconds, theirs, ours / theirs);
    }
    if (what != "all" && what != "upload") return 0;

    // 48 staged fragments of 4 MB each.
    const auto staging = dir / "staging";
    std::filesystem::create_directories(staging);
    std::vector<std::string> names;
    std::string body(4 << 20, '\0');
    // Takes bits 24 to 31 of the product, so index 1 gives 0x9E. All the files share this body.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 2654435761u >> 24);
    for (int i = 0; i < 48; ++i) {
        names.push_back("video_" + std::to_string(10000 + i) + "_2000.m4s");
        std::ofstream(staging / names.back(), std::ios::binary).write(body.data(), std::streamsize(body.size()));
    }
    // Decimal megabytes: 48 * 4194304 bytes is about 201.3 MB, so the 200 MB/s goal means roughly
    // one second per run.
    const double megabytes = double(names.size()) * double(body.size()) / 1e6;
    test::PutSink sink;
    const std::string sinkAPI = sink.baseURL() + "/api";
    std::vector<double> oursStandIn, curlStandIn, oursSink, curlSink;
    // The four measurements alternate within each run, so a change in machine load falls on all of
    // them.
    for (int run = 0; run < uploadRuns; ++run) {
        oursStandIn.push_back(uploadSeconds(staging, names, api));
        curlStandIn.push_back(curlSeconds(staging, names, api));
        oursSink.push_back(uploadSeconds(staging, names, sinkAPI));
        curlSink.push_back(curlSeconds(staging, names, sinkAPI));
        // Only our own failures end the run. A failed or absent curl leaves -1, which rate() turns
        // into 0.
        if (oursStandIn.back() <= 0 || oursSink.back() <= 0) {
            std::printf("upload failed\n");
            return 1;
        }
    }
    auto rate = [&](const std::vector<double>& seconds) {
        const double m = median(seconds);
        return m > 0 ? megabytes / m : 0.0;
    };
    std::printf("upload of %.0f MB in %zu staged fragments on loopback, medians of %d runs (load %s):\n", megabytes,
                names.size(), uploadRuns, bench::loadAverage().c_str());
    std::printf("  to the web-API stand-in: ours %.0f MB/s, curl %.0f MB/s; ours / curl %.2f\n", rate(oursStandIn),
                rate(curlStandIn), rate(curlStandIn) > 0 ? rate(oursStandIn) / rate(curlStandIn) : 0.0);
    std::printf("  to a keep-alive sink:    ours %.0f MB/s, curl %.0f MB/s; ours / curl %.2f (goal: ours >= 200 MB/s)\n",
                rate(oursSink), rate(curlSink), rate(curlSink) > 0 ? rate(oursSink) / rate(curlSink) : 0.0);
    standIn.writeAndClose("");
    return 0;
}
