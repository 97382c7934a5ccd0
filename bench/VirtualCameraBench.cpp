// The virtual camera service against the limit a user could reach without it: a direct
// pw_stream producer of the same frames. For 1080p30 BGRA and 2160p30 P010 it measures the
// producer-to-consumer latency (a reader in this process, on its own PipeWire stream) and the
// CPU per second of everything that carries the frames: the producer and the service for the
// service, the producer alone for the direct stream. Goal: CPU within 1.2x of the direct
// producer's, latency under one frame interval (33.3 ms).
//
// The consumer side, as browsers and camera apps read: GStreamer's pipewiresrc asking NV12 of
// 1080p30, either from the service or from a direct producer of NV12. The producer through the
// service draws the layout the node lends it (NV12 while the reader reads NV12; a service that
// lends only BGRA, such as an older build given with --baseline, gets BGRA and converts). Its
// CPU counts everything that carries the frames, the reader included: producer, service and
// reader against direct producer and reader (goal 1.2x).
//
// Each producer burns its hand-over time (CLOCK_MONOTONIC microseconds, low 32 bits) into the
// frame's marks, so the reader's latency needs no shared clock table. Both producers draw
// each frame the same way: a copy of a picture painted in advance, then the marks.
//
//   bench_virtual_camera [--rounds N] [--baseline PROGRAM] [--only TEXT] [--seconds N] [--service-log on]
//                        [--threads on]
//                                   runs both cases on a private PipeWire and prints the table
//   bench_virtual_camera --direct W H FORMAT SECONDS           (internal: the direct producer)
//   bench_virtual_camera --through-service W H FORMAT INDEX SECONDS  (internal: the app's side)
#include "bench/BenchSupport.h"
#include "camera-extension/client/VelmoraCameraSinkClient.h"
#include "mediatypes/PlaneLayout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/camera/CameraTestFrames.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/synthetic/TimedVideoSource.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr const char* directNodeName = "velmora-bench-direct";
bool serviceLog = false;
bool showThreads = false;
constexpr const char* serviceNodeName = "51EC373B-E1FB-5171-8BB2-FF6C19D2E120";

std::int64_t monotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

spa_video_format spaFormat(PixelFormat format)
{
    if (format == PixelFormat::nv12VideoRange) return SPA_VIDEO_FORMAT_NV12;
    return format == PixelFormat::bgra ? SPA_VIDEO_FORMAT_BGRA : SPA_VIDEO_FORMAT_P010_10LE;
}

std::size_t packedBytes(PixelFormat format, int width, int height)
{
    std::size_t size = 0;
    for (int p = 0; p < planeCount(format); ++p) size += planeRowBytes(format, width, p) * std::size_t(planeRows(height, p));
    return size;
}

const spa_pod* videoFormat(spa_pod_builder* b, PixelFormat format, int width, int height)
{
    spa_rectangle size = SPA_RECTANGLE(std::uint32_t(width), std::uint32_t(height));
    spa_fraction rate = SPA_FRACTION(30, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(spaFormat(format)),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

// A picture painted once, copied into every frame.
PixelBufferRef paintedPicture(int width, int height, PixelFormat format)
{
    auto picture = PixelBuffer::create(width, height, format);
    if (format == PixelFormat::nv12VideoRange) {
        // A plain gradient: the NV12 reader checks no marks, and copying costs the same.
        for (int p = 0; p < 2; ++p) {
            for (int row = 0; row < picture->plane(p).height; ++row) {
                std::memset(picture->plane(p).data + std::size_t(row) * picture->plane(p).stride, 16 + row % 200,
                            planeRowBytes(format, width, p));
            }
        }
        return picture;
    }
    test::paintCameraFrame(*picture, 0);
    return picture;
}

void copyPicture(const PixelBuffer& from, const PixelBuffer& to)
{
    for (int p = 0; p < from.planeCount(); ++p) {
        const auto bytes = planeRowBytes(from.format(), from.width(), p);
        for (int row = 0; row < from.plane(p).height; ++row) {
            std::memcpy(to.plane(p).data + std::size_t(row) * to.plane(p).stride,
                        from.plane(p).data + std::size_t(row) * from.plane(p).stride, bytes);
        }
    }
}

// ---- the direct producer: a pw_stream Video/Source of its own ----

struct DirectProducer {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    PixelBufferRef picture;
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::bgra;
    std::uint64_t sequence = 0;
};

void directProcess(void* data)
{
    auto& p = *static_cast<DirectProducer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(p.stream);
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    const auto needed = packedBytes(p.format, p.width, p.height);
    if (d.data && d.maxsize >= needed) {
        // Lay the picture out packed in the buffer, as the service's node does.
        PixelBuffer::Plane planes[2];
        std::size_t offset = 0;
        for (int i = 0; i < planeCount(p.format); ++i) {
            planes[i].data = static_cast<std::uint8_t*>(d.data) + offset;
            planes[i].stride = planeRowBytes(p.format, p.width, i);
            planes[i].width = i == 1 ? p.width / 2 : p.width;
            planes[i].height = planeRows(p.height, i);
            offset += planes[i].stride * std::size_t(planes[i].height);
        }
        auto out = PixelBuffer::wrap(p.width, p.height, p.format, planes, [] {});
        copyPicture(*p.picture, *out);
        if (p.format != PixelFormat::nv12VideoRange) test::paintCameraFrameNumber(*out, std::uint32_t(monotonicMicros()));
        d.chunk->offset = 0;
        d.chunk->stride = std::int32_t(planeRowBytes(p.format, p.width, 0));
        d.chunk->size = std::uint32_t(needed);
        if (auto* h = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->pts = monotonicMicros() * 1000;
            h->seq = p.sequence++;
        }
    }
    pw_stream_queue_buffer(p.stream, buffer);
}

void directParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto& p = *static_cast<DirectProducer*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    test::requestVideoBuffers(p.stream, packedBytes(p.format, p.width, p.height), int(planeRowBytes(p.format, p.width, 0)));
}

void directStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto& p = *static_cast<DirectProducer*>(data);
    const bool run = state == PW_STREAM_STATE_STREAMING;
    test::runStreamTimer(pw_main_loop_get_loop(p.loop), p.timer, run ? 1'000'000'000 / 30 : 0);
}

int runDirectProducer(int width, int height, PixelFormat format, int seconds)
{
    pw_init(nullptr, nullptr);
    DirectProducer p;
    p.width = width;
    p.height = height;
    p.format = format;
    p.picture = paintedPicture(width, height, format);
    p.loop = pw_main_loop_new(nullptr);
    auto* context = pw_context_new(pw_main_loop_get_loop(p.loop), nullptr, 0);
    auto* core = pw_context_connect(context, nullptr, 0);
    if (!core) return 1;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = directProcess;
        e.param_changed = directParamChanged;
        e.state_changed = directStateChanged;
        return e;
    }();
    p.stream = pw_stream_new(core, directNodeName,
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, directNodeName,
                                               PW_KEY_MEDIA_ROLE, "Camera", nullptr));
    pw_stream_add_listener(p.stream, &p.listener, &events, &p);
    p.timer = pw_loop_add_timer(
        pw_main_loop_get_loop(p.loop), [](void* data, std::uint64_t) {
            pw_stream_trigger_process(static_cast<DirectProducer*>(data)->stream);
        },
        &p);
    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1] = {videoFormat(&b, format, width, height)};
    pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    auto* quit = pw_loop_add_timer(
        pw_main_loop_get_loop(p.loop), [](void* data, std::uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); },
        p.loop);
    timespec end{seconds, 0}, none{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(p.loop), quit, &end, &none, false);
    pw_main_loop_run(p.loop);
    pw_stream_destroy(p.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(p.loop);
    return 0;
}

// ---- the producer through the service: the app's side, with the client library ----

int runServiceProducer(int width, int height, PixelFormat format, int index, int seconds)
{
    auto client = VelmoraCameraSinkClient::connect();
    if (!client) {
        std::fprintf(stderr, "bench: %s\n", client.error().message.c_str());
        return 1;
    }
    if (!(*client)->setActiveFormatIndex(index) || !(*client)->start()) return 1;
    // An older service (--baseline) refuses the request; its producer then draws BGRA.
    if (format == PixelFormat::bgra) (void)(*client)->drawsAlso(PixelFormat::nv12VideoRange);
    const auto picture = paintedPicture(width, height, format);
    // As the app's producer does: a BGRA producer draws NV12 when the node lends NV12.
    const auto nv12 = format == PixelFormat::bgra ? paintedPicture(width, height, PixelFormat::nv12VideoRange) : nullptr;
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    for (std::int64_t tick = 0; next < end; ++tick) {
        std::this_thread::sleep_until(next);
        next += std::chrono::nanoseconds(1'000'000'000 / 30);
        const bool drawNV12 = nv12 && (*client)->lentPixelFormat() == PixelFormat::nv12VideoRange;
        auto out = (*client)->makePixelBuffer(width, height, drawNV12 ? PixelFormat::nv12VideoRange : format);
        if (!out) continue;
        copyPicture(drawNV12 ? *nv12 : *picture, *out);
        if (!drawNV12) test::paintCameraFrameNumber(*out, std::uint32_t(monotonicMicros()));
        (void)(*client)->enqueue(SampleBuffer::makeImage(out, SampleTiming{MediaTime(1, 30), MediaTime(tick, 30), {}}));
    }
    (*client)->stop();
    return 0;
}

// ---- the reader: a pw_stream consumer of one node, collecting latencies ----

struct Reader {
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    int width = 0;
    PixelFormat format = PixelFormat::bgra;
    std::mutex mutex;
    std::vector<double> latencies; // ms
    std::atomic<bool> recording{false};
    std::atomic<int> frames{0};
};

void readerProcess(void* data)
{
    auto& r = *static_cast<Reader*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(r.stream);
    if (!buffer) return;
    const auto now = monotonicMicros();
    const auto& d = buffer->buffer->datas[0];
    if (d.data && d.chunk->size > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        if (auto stamp = test::cameraFrameNumber(bytes, r.width, r.format)) {
            const auto latency = std::uint32_t(std::uint32_t(now) - *stamp);
            ++r.frames;
            if (r.recording) {
                std::lock_guard lock(r.mutex);
                r.latencies.push_back(double(latency) / 1000.0);
            }
        }
    }
    pw_stream_queue_buffer(r.stream, buffer);
}

std::unique_ptr<Reader> startReader(const std::string& target, int width, int height, PixelFormat format)
{
    auto r = std::make_unique<Reader>();
    r->width = width;
    r->format = format;
    r->loop = pw_thread_loop_new("bench-reader", nullptr);
    auto* context = pw_context_new(pw_thread_loop_get_loop(r->loop), nullptr, 0);
    pw_thread_loop_start(r->loop);
    pw_thread_loop_lock(r->loop);
    auto* core = pw_context_connect(context, nullptr, 0);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = readerProcess;
        return e;
    }();
    r->stream = pw_stream_new(core, "velmora-bench-reader",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, target.c_str(), nullptr));
    pw_stream_add_listener(r->stream, &r->listener, &events, r.get());
    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1] = {videoFormat(&b, format, width, height)};
    pw_stream_connect(r->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(r->loop);
    return r;
}

void stopReader(Reader& r)
{
    pw_thread_loop_lock(r.loop);
    pw_stream_destroy(r.stream);
    pw_thread_loop_unlock(r.loop);
    pw_thread_loop_stop(r.loop);
}

struct Measurement {
    double latencyMedian = 0, latencyP95 = 0;
    double cpuPerSecond = 0; // CPU seconds per second of wall time
    std::vector<double> cpuPerSecondOf; // the same for each carrier, in order
    std::size_t frames = 0;
};

void printThreadUses(pid_t pid, const std::map<std::string, bench::ThreadUse>& before, double wall)
{
    for (const auto& [tid, after] : bench::threadUses(std::to_string(pid))) {
        const auto it = before.find(tid);
        const bench::ThreadUse start = it == before.end() ? bench::ThreadUse{} : it->second;
        const double cpu = (after.cpuSeconds - start.cpuSeconds) / wall * 1000;
        const double wakes = (after.sleeps - start.sleeps) / wall;
        if (cpu < 0.05) continue;
        std::printf("    %6d %-16s %6.2f ms per s %6.1f wakes per s\n", pid, (after.name + "/" + tid).c_str(), cpu,
                    wakes);
    }
}

// Lets the reader settle, then measures for `seconds`.
Measurement measure(Reader& reader, const std::vector<pid_t>& carriers, int seconds)
{
    test::waitUntil([&] { return reader.frames > 15; }, 20s);
    std::vector<double> cpuBefore;
    std::vector<std::map<std::string, bench::ThreadUse>> threadsBefore;
    for (auto pid : carriers) {
        cpuBefore.push_back(bench::processCpu(pid));
        if (showThreads) threadsBefore.push_back(bench::threadUses(std::to_string(pid)));
    }
    const auto start = std::chrono::steady_clock::now();
    reader.recording = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    reader.recording = false;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Measurement m;
    for (std::size_t i = 0; i < carriers.size(); ++i) {
        m.cpuPerSecondOf.push_back((bench::processCpu(carriers[i]) - cpuBefore[i]) / wall);
        m.cpuPerSecond += m.cpuPerSecondOf.back();
        if (showThreads) printThreadUses(carriers[i], threadsBefore[i], wall);
    }
    std::lock_guard lock(reader.mutex);
    auto latencies = reader.latencies;
    m.frames = latencies.size();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        m.latencyMedian = latencies[latencies.size() / 2];
        m.latencyP95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    }
    return m;
}

std::string self()
{
    char path[4096];
    const auto n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : "bench_virtual_camera";
}

PixelFormat formatNamed(const std::string& name)
{
    if (name == "NV12") return PixelFormat::nv12VideoRange;
    return name == "P010" ? PixelFormat::p010VideoRange : PixelFormat::bgra;
}

// ---- the consumer side: GStreamer's pipewiresrc asking NV12, as camera apps do ----

// pipewiresrc into a sink that counts frames (fpsdisplaysink prints "rendered: N" twice a second).
std::unique_ptr<test::ChildProcess> startPipewiresrc(const std::string& target, int width, int height)
{
    test::ChildProcess::Options options;
    options.stdoutPipe = true;
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"gst-launch-1.0", "-v", "pipewiresrc", "target-object=" + target, "!",
                                 "video/x-raw,format=NV12,width=" + std::to_string(width) + ",height=" + std::to_string(height),
                                 "!", "fpsdisplaysink", "video-sink=fakesink", "text-overlay=false", "sync=false"},
        options);
}

// The frames the reader has rendered, from the lines it printed within `wait`.
int renderedFrames(test::ChildProcess& reader, int last, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        const auto line = reader.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        if (!line) break;
        const auto at = line->find("rendered: ");
        if (at != std::string::npos) last = std::max(last, std::atoi(line->c_str() + at + 10));
    }
    return last;
}

// Lets the reader settle, then measures the carriers' CPU (the reader last) for `seconds`.
Measurement measureConsumer(test::ChildProcess& reader, std::vector<pid_t> carriers, int seconds)
{
    carriers.push_back(reader.pid());
    int rendered = 0;
    const auto settle = std::chrono::steady_clock::now() + 30s;
    while (rendered <= 15 && std::chrono::steady_clock::now() < settle) rendered = renderedFrames(reader, rendered, 1s);
    std::vector<double> cpuBefore;
    for (auto pid : carriers) cpuBefore.push_back(bench::processCpu(pid));
    const auto start = std::chrono::steady_clock::now();
    const int first = renderedFrames(reader, rendered, std::chrono::seconds(seconds));
    // The reader's lines keep coming while it renders: the window is the time they were read in.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Measurement m;
    for (std::size_t i = 0; i < carriers.size(); ++i) {
        m.cpuPerSecondOf.push_back((bench::processCpu(carriers[i]) - cpuBefore[i]) / wall);
        m.cpuPerSecond += m.cpuPerSecondOf.back();
    }
    m.frames = std::size_t(std::max(0, first - rendered));
    return m;
}

Measurement measureServiceConsumer(test::PrivatePipeWire& pipewire, const std::string& program, int width, int height,
                                   int index, int seconds, int runFor)
{
    test::ChildProcess::Options options;
    options.quiet = !serviceLog;
    test::ChildProcess serviceProcess({program}, options);
    pipewire.waitForNode(serviceNodeName);
    test::ChildProcess producer({self(), "--through-service", std::to_string(width), std::to_string(height), "BGRA",
                                 std::to_string(index), std::to_string(runFor)});
    auto reader = startPipewiresrc(serviceNodeName, width, height);
    const auto m = measureConsumer(*reader, {producer.pid(), serviceProcess.pid()}, seconds);
    reader->stop(SIGINT);
    producer.stop(SIGTERM);
    serviceProcess.stop(SIGTERM);
    return m;
}

Measurement measureDirectConsumer(test::PrivatePipeWire& pipewire, int width, int height, int seconds, int runFor)
{
    test::ChildProcess producer({self(), "--direct", std::to_string(width), std::to_string(height), "NV12",
                                 std::to_string(runFor)});
    pipewire.waitForNode(directNodeName);
    auto reader = startPipewiresrc(directNodeName, width, height);
    const auto m = measureConsumer(*reader, {producer.pid()}, seconds);
    reader->stop(SIGINT);
    producer.stop(SIGTERM);
    return m;
}

// One measurement of the service: a fresh service process (`program`) and producer.
Measurement measureService(test::PrivatePipeWire& pipewire, const std::string& program, int width, int height,
                           const char* formatName, int index, int seconds, int runFor, std::string* sinkLatency)
{
    test::ChildProcess::Options options;
    options.quiet = !serviceLog; // its log on this program's standard error
    test::ChildProcess serviceProcess({program}, options);
    pipewire.waitForNode(serviceNodeName);
    test::ChildProcess producer({self(), "--through-service", std::to_string(width), std::to_string(height), formatName,
                                 std::to_string(index), std::to_string(runFor)});
    auto reader = startReader(serviceNodeName, width, height, formatNamed(formatName));
    const auto m = measure(*reader, {producer.pid(), serviceProcess.pid()}, seconds);
    std::ifstream latency(std::string(std::getenv("XDG_RUNTIME_DIR")) +
                          "/velmora-av/io.velmora.av.state/bridge_latency_average_ms");
    if (sinkLatency) latency >> *sinkLatency;
    stopReader(*reader);
    producer.stop(SIGTERM);
    serviceProcess.stop(SIGTERM);
    return m;
}

Measurement measureDirect(test::PrivatePipeWire& pipewire, int width, int height, const char* formatName, int seconds,
                          int runFor)
{
    test::ChildProcess producer({self(), "--direct", std::to_string(width), std::to_string(height), formatName,
                                 std::to_string(runFor)});
    pipewire.waitForNode(directNodeName);
    auto reader = startReader(directNodeName, width, height, formatNamed(formatName));
    const auto m = measure(*reader, {producer.pid()}, seconds);
    stopReader(*reader);
    producer.stop(SIGTERM);
    return m;
}

// `shares`: what each carrier is, in order (none: not printed).
void printRow(const char* name, const char* path, const Measurement& m, std::vector<const char*> shares = {})
{
    std::printf("%-14s %-8s %9.2f ms %9.2f ms %14.1f %8zu", name, path, m.latencyMedian, m.latencyP95,
                m.cpuPerSecond * 1000, m.frames);
    if (shares.empty() && m.cpuPerSecondOf.size() == 2) shares = {"producer", "service"};
    if (shares.size() == m.cpuPerSecondOf.size() && !shares.empty()) {
        std::printf("  (");
        for (std::size_t i = 0; i < shares.size(); ++i) {
            std::printf("%s%s %.1f", i ? ", " : "", shares[i], m.cpuPerSecondOf[i] * 1000);
        }
        std::printf(")");
    }
    std::printf("\n");
}

} // namespace

// Options: --rounds N (alternating rounds per case, medians reported; default 1),
// --baseline PROGRAM (another build of the service, measured in the same rounds: before and
// after under the same load), --only TEXT (the cases whose name holds TEXT), --seconds N (the
// measurement window; default 6), --service-log on (the service's log on standard error),
// --threads on (each carrier thread's CPU and wake-ups in the window, before its row).
int main(int argc, char** argv)
{
    if (argc >= 6 && std::string(argv[1]) == "--direct") {
        return runDirectProducer(std::atoi(argv[2]), std::atoi(argv[3]), formatNamed(argv[4]), std::atoi(argv[5]));
    }
    if (argc >= 7 && std::string(argv[1]) == "--through-service") {
        return runServiceProducer(std::atoi(argv[2]), std::atoi(argv[3]), formatNamed(argv[4]), std::atoi(argv[5]),
                                  std::atoi(argv[6]));
    }
    int rounds = 1;
    int seconds = 6;
    std::string baseline, only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--baseline") baseline = argv[i + 1];
        else if (option == "--only") only = argv[i + 1];
        else if (option == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--service-log") serviceLog = std::string(argv[i + 1]) == "on";
        else if (option == "--threads") showThreads = std::string(argv[i + 1]) == "on";
    }
    // The private session's runtime folder on tmpfs, as a desktop session's /run/user/UID is:
    // on a disk, the service's state files would cost renames no user pays for.
    if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) {
        std::fprintf(stderr, "bench: no private PipeWire: %s\n", pipewire.failure().c_str());
        return 1;
    }
    pw_init(nullptr, nullptr);
    struct Case {
        const char* name;
        int width, height;
        const char* format;
        int index;
    };
    // "NV12": the consumer case (pipewiresrc asking NV12 of a BGRA format; the producer through
    // the service draws what the node lends it).
    const Case cases[] = {{"1080p30 BGRA", 1920, 1080, "BGRA", 0},
                          {"2160p30 P010", 3840, 2160, "P010", 6},
                          {"1080p30 NV12", 1920, 1080, "NV12", 0}};
    const int runFor = seconds + 12; // settling, then the measurement window
    std::printf("%-14s %-8s %12s %12s %14s %8s\n", "case", "path", "latency p50", "latency p95", "CPU ms per s", "frames");
    bool met = true;
    for (const auto& c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        std::vector<double> ratios, baselineRatios, latencies;
        for (int round = 0; round < rounds && std::string(c.format) == "NV12"; ++round) {
            const auto direct = measureDirectConsumer(pipewire, c.width, c.height, seconds, runFor);
            const auto service = measureServiceConsumer(pipewire, VELMORA_CAMERA_EXTENSION, c.width, c.height, c.index,
                                                        seconds, runFor);
            printRow(c.name, "direct", direct, {"producer", "reader"});
            printRow(c.name, "service", service, {"producer", "service", "reader"});
            const double ratio = direct.cpuPerSecond > 0 ? service.cpuPerSecond / direct.cpuPerSecond : 0;
            ratios.push_back(ratio);
            std::string line = "pipewiresrc NV12, service/direct " + std::to_string(ratio).substr(0, 4) + "x";
            if (!baseline.empty()) {
                const auto before = measureServiceConsumer(pipewire, baseline, c.width, c.height, c.index, seconds, runFor);
                printRow(c.name, "baseline", before, {"producer", "service", "reader"});
                const double beforeRatio = direct.cpuPerSecond > 0 ? before.cpuPerSecond / direct.cpuPerSecond : 0;
                baselineRatios.push_back(beforeRatio);
                line += ", baseline/direct " + std::to_string(beforeRatio).substr(0, 4) + "x";
            }
            std::printf("%-14s round %d: %s\n", c.name, round + 1, line.c_str());
            std::fflush(stdout);
        }
        if (std::string(c.format) == "NV12") {
            const double ratio = bench::median(ratios);
            met = met && ratio <= 1.2;
            std::printf("%-14s CPU ratio service/direct with a pipewiresrc reader %.2fx (median of %d; goal 1.2x): %s\n",
                        c.name, ratio, rounds, ratio <= 1.2 ? "met" : "NOT met");
            if (!baseline.empty()) {
                std::printf("%-14s baseline/direct %.2fx (median of %d)\n", c.name, bench::median(baselineRatios), rounds);
            }
            std::fflush(stdout);
            continue;
        }
        for (int round = 0; round < rounds; ++round) {
            // Alternating in each round, so a change of load falls on both paths alike.
            const auto direct = measureDirect(pipewire, c.width, c.height, c.format, seconds, runFor);
            std::string sinkLatency;
            const auto service = measureService(pipewire, VELMORA_CAMERA_EXTENSION, c.width, c.height, c.format, c.index,
                                                seconds, runFor, &sinkLatency);
            printRow(c.name, "direct", direct);
            printRow(c.name, "service", service);
            std::printf("%-14s (hand-over to the sink's delivery, last 30 frames: %s ms)\n", c.name, sinkLatency.c_str());
            const double ratio = direct.cpuPerSecond > 0 ? service.cpuPerSecond / direct.cpuPerSecond : 0;
            ratios.push_back(ratio);
            latencies.push_back(service.latencyMedian);
            std::string line = "service/direct " + std::to_string(ratio).substr(0, 4) + "x";
            if (!baseline.empty()) {
                const auto before =
                    measureService(pipewire, baseline, c.width, c.height, c.format, c.index, seconds, runFor, nullptr);
                printRow(c.name, "baseline", before);
                const double beforeRatio = direct.cpuPerSecond > 0 ? before.cpuPerSecond / direct.cpuPerSecond : 0;
                baselineRatios.push_back(beforeRatio);
                line += ", baseline/direct " + std::to_string(beforeRatio).substr(0, 4) + "x";
            }
            std::printf("%-14s round %d: %s\n", c.name, round + 1, line.c_str());
            std::fflush(stdout);
        }
        const double ratio = bench::median(ratios);
        const double latency = bench::median(latencies);
        const bool ok = ratio <= 1.2 && latency < 1000.0 / 30;
        met = met && ok;
        std::printf("%-14s CPU ratio service/direct %.2fx (median of %d; goal 1.2x), latency p50 %.2f ms (goal < 33.3 ms): "
                    "%s\n",
                    c.name, ratio, rounds, latency, ok ? "met" : "NOT met");
        if (!baseline.empty()) {
            std::printf("%-14s baseline/direct %.2fx (median of %d)\n", c.name, bench::median(baselineRatios), rounds);
        }
        std::fflush(stdout);
    }
    return met ? 0 : 2;
}
