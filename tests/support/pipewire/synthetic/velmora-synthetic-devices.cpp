// Publishes synthetic cameras and microphones as real PipeWire nodes, for the capture tests.
//
//   velmora-synthetic-devices --camera NAME:DESCRIPTION[:LOCATION[:FIRST[:FLAG...]]] ... --microphone NAME:DESCRIPTION ...
//
// A camera is a Video/Source node (device.api "libcamera", api.libcamera.location LOCATION
// when given; frame numbers start at FIRST, 0 by default) offering NV12 at 1280x720 (30 or 15 fps) and 640x360 (60 or 30 fps). Each
// picture is a moving diagonal pattern with its frame number burned in as 32 blocks of
// 16x16 pixels across the top left (most significant bit first, luma 235 for 1, 16 for 0);
// its header carries the number (seq) and a presentation time of start + number / rate on
// the monotonic clock (numbers skip where the machine was too busy to send a picture in time). With the flag "plain" the
// number is not burned in (for pictures a person looks at, such as screenshots). With the flag "torch" the camera offers a flash LED mode control as PipeWire
// presents a V4L2 camera's (property SPA_PROP_START_CUSTOM + V4L2_CID_FLASH_LED_MODE) and
// prints "torch NAME on" or "torch NAME off" when a client sets it. A microphone is an Audio/Source node playing a 440 Hz tone, 48 kHz
// stereo. Runs until SIGTERM or SIGINT.
#include "Velmora/platform/pipewire/PipeWireAudioFormat.h"
#include "tests/support/pipewire/synthetic/TimedVideoSource.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <linux/v4l2-controls.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

pw_main_loop* mainLoop = nullptr;

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto colon = s.find(':', start);
        parts.push_back(s.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

constexpr std::uint32_t kTorchProperty = SPA_PROP_START_CUSTOM + V4L2_CID_FLASH_LED_MODE;

struct Camera {
    std::string name;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    int width = 0, height = 0;
    std::uint32_t fpsNum = 30, fpsDenom = 1;
    std::uint64_t first = 0;
    bool stamp = true; // burn the frame number in
    std::uint64_t frame = 0;
    std::int64_t startNs = 0;
};

void drawPicture(Camera& cam, std::uint8_t* y, std::uint8_t* uv, int stride)
{
    int shift = int(cam.frame * 4);
    for (int r = 0; r < cam.height; ++r) {
        std::uint8_t* row = y + std::size_t(r) * stride;
        for (int x = 0; x < cam.width; ++x) row[x] = std::uint8_t(60 + ((x + r + shift) / 8 % 2) * 100); // never a number block
    }
    for (int r = 0; r < cam.height / 2; ++r) std::memset(uv + std::size_t(r) * stride, 128, cam.width);
    if (!cam.stamp) return;
    for (int bit = 0; bit < 32; ++bit) {
        std::uint8_t value = ((cam.frame >> (31 - bit)) & 1) ? 235 : 16;
        for (int r = 0; r < 16; ++r) std::memset(y + std::size_t(r) * stride + bit * 16, value, 16);
    }
}

void cameraProcess(void* data)
{
    auto& cam = *static_cast<Camera*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(cam.stream);
    if (!b) return;
    spa_buffer* buf = b->buffer;
    auto* base = static_cast<std::uint8_t*>(buf->datas[0].data);
    // Like a real camera, its pictures keep to the clock: ticks that came late (a busy
    // machine) cost pictures, not time, so picture times stay in step with the microphone.
    const std::uint64_t due = cam.first + std::uint64_t(std::max<std::int64_t>(0, monotonicNs() - cam.startNs)) * cam.fpsNum /
                                     (1000000000ull * cam.fpsDenom);
    cam.frame = std::max<std::uint64_t>(cam.frame, due);
    if (base && cam.width > 0) {
        int stride = cam.width;
        drawPicture(cam, base, base + std::size_t(stride) * cam.height, stride);
        buf->datas[0].chunk->offset = 0;
        buf->datas[0].chunk->stride = stride;
        buf->datas[0].chunk->size = std::uint32_t(stride * cam.height * 3 / 2);
        if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->flags = 0;
            h->offset = 0;
            h->seq = cam.frame;
            h->pts = cam.startNs + std::int64_t((cam.frame - cam.first) * 1000000000ull * cam.fpsDenom / cam.fpsNum);
            h->dts_offset = 0;
        }
        ++cam.frame;
    }
    pw_stream_queue_buffer(cam.stream, b);
}

void cameraTick(void* data, std::uint64_t)
{
    auto& cam = *static_cast<Camera*>(data);
    pw_stream_trigger_process(cam.stream);
}

void cameraParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto& cam = *static_cast<Camera*>(data);
    if (id == SPA_PARAM_Props && param) {
        std::int32_t mode = 0;
        if (const auto* torch = spa_pod_find_prop(param, nullptr, kTorchProperty);
            torch && spa_pod_get_int(&torch->value, &mode) >= 0) {
            std::printf("torch %s %s\n", cam.name.c_str(), mode == V4L2_FLASH_LED_MODE_TORCH ? "on" : "off");
            std::fflush(stdout);
        }
        return;
    }
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    cam.width = int(info.size.width);
    cam.height = int(info.size.height);
    if (info.framerate.num > 0) {
        cam.fpsNum = info.framerate.num;
        cam.fpsDenom = info.framerate.denom;
    }
    velmora::test::requestVideoBuffers(cam.stream, std::size_t(cam.width) * cam.height * 3 / 2, cam.width);
}

// Runs `timer` every `periodNs` from now, or stops it (0).
void runTimer(spa_source* timer, std::uint64_t periodNs)
{
    velmora::test::runStreamTimer(pw_main_loop_get_loop(mainLoop), timer, periodNs);
}

void cameraStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto& cam = *static_cast<Camera*>(data);
    if (state == PW_STREAM_STATE_STREAMING) {
        cam.frame = cam.first;
        cam.startNs = monotonicNs();
    }
    runTimer(cam.timer, state == PW_STREAM_STATE_STREAMING ? 1000000000ull * cam.fpsDenom / cam.fpsNum : 0);
}

const pw_stream_events cameraEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = cameraStateChanged;
    e.param_changed = cameraParamChanged;
    e.process = cameraProcess;
    return e;
}();

const spa_pod* videoFormat(spa_pod_builder* b, int w, int h, std::uint32_t fast, std::uint32_t slow)
{
    spa_rectangle size = SPA_RECTANGLE(std::uint32_t(w), std::uint32_t(h));
    spa_fraction f1 = SPA_FRACTION(fast, 1), f2 = SPA_FRACTION(slow, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_NV12),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_ENUM_Fraction(3, &f1, &f1, &f2)));
}

bool addCamera(pw_core* core, Camera& cam, const std::vector<std::string>& spec)
{
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, spec[0].c_str(),
                                             PW_KEY_NODE_DESCRIPTION, spec.size() > 1 ? spec[1].c_str() : spec[0].c_str(),
                                             PW_KEY_MEDIA_ROLE, "Camera", "device.api", "libcamera",
                                             nullptr);
    if (spec.size() > 2 && !spec[2].empty()) pw_properties_set(props, "api.libcamera.location", spec[2].c_str());
    if (spec.size() > 3) cam.first = std::strtoull(spec[3].c_str(), nullptr, 10);
    const auto flag = [&spec](const char* name) {
        return std::find(spec.begin() + std::ptrdiff_t(std::min<std::size_t>(4, spec.size())), spec.end(), name) != spec.end();
    };
    const bool torch = flag("torch");
    cam.stamp = !flag("plain");
    cam.name = spec[0];
    cam.stream = pw_stream_new(core, spec[0].c_str(), props);
    if (!cam.stream) return false;
    pw_stream_add_listener(cam.stream, &cam.listener, &cameraEvents, &cam);
    cam.timer = pw_loop_add_timer(pw_main_loop_get_loop(mainLoop), cameraTick, &cam);
    std::uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[3] = {videoFormat(&b, 1280, 720, 30, 15), videoFormat(&b, 640, 360, 60, 30), nullptr};
    if (torch) {
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(kTorchProperty),
            SPA_PROP_INFO_description, SPA_POD_String("LED1 Mode"), SPA_PROP_INFO_type,
            SPA_POD_CHOICE_RANGE_Int(V4L2_FLASH_LED_MODE_NONE, V4L2_FLASH_LED_MODE_NONE, V4L2_FLASH_LED_MODE_TORCH)));
    }
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    return pw_stream_connect(cam.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, torch ? 3 : 2) == 0;
}

// Like a sound card, a microphone runs on its own clock: it drives its graph every 1024 /
// 48000 s and, like a card's driver reading all that is ready, delivers every sample due by
// then, so a late timer costs no sound.
constexpr std::uint32_t kPeriodFrames = 1024;

struct Microphone {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    double phase = 0;
    std::int64_t startNs = 0;
    std::int64_t produced = 0;
};

void microphoneProcess(void* data)
{
    auto& mic = *static_cast<Microphone*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(mic.stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto* samples = static_cast<std::int16_t*>(d.data);
    if (samples) {
        std::int64_t due = (monotonicNs() - mic.startNs) * 48 / 1000000 - mic.produced;
        auto frames = std::uint32_t(std::clamp<std::int64_t>(due, 0, d.maxsize / 4));
        mic.produced += frames;
        for (std::uint32_t i = 0; i < frames; ++i) {
            auto v = std::int16_t(std::sin(mic.phase) * 8000);
            samples[2 * i] = v;
            samples[2 * i + 1] = v;
            mic.phase += 2 * M_PI * 440.0 / 48000.0;
            if (mic.phase > 2 * M_PI) mic.phase -= 2 * M_PI;
        }
        d.chunk->offset = 0;
        d.chunk->stride = 4;
        d.chunk->size = frames * 4;
    }
    pw_stream_queue_buffer(mic.stream, b);
}

void microphoneTick(void* data, std::uint64_t)
{
    auto& mic = *static_cast<Microphone*>(data);
    pw_stream_trigger_process(mic.stream);
}

void microphoneStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto& mic = *static_cast<Microphone*>(data);
    if (state == PW_STREAM_STATE_STREAMING) {
        mic.startNs = monotonicNs();
        mic.produced = 0;
    }
    runTimer(mic.timer, state == PW_STREAM_STATE_STREAMING ? 1000000000ull * kPeriodFrames / 48000 : 0);
}

const pw_stream_events microphoneEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = microphoneStateChanged;
    e.process = microphoneProcess;
    return e;
}();

bool addMicrophone(pw_core* core, Microphone& mic, const std::vector<std::string>& spec)
{
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, spec[0].c_str(),
                                             PW_KEY_NODE_DESCRIPTION, spec.size() > 1 ? spec[1].c_str() : spec[0].c_str(),
                                             PW_KEY_NODE_RATE, "1/48000", nullptr);
    mic.stream = pw_stream_new(core, spec[0].c_str(), props);
    if (!mic.stream) return false;
    pw_stream_add_listener(mic.stream, &mic.listener, &microphoneEvents, &mic);
    mic.timer = pw_loop_add_timer(pw_main_loop_get_loop(mainLoop), microphoneTick, &mic);
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info = velmora::pipeWireCaptureAudioFormat();
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    return pw_stream_connect(mic.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) == 0;
}

void quit(void*, int) { pw_main_loop_quit(mainLoop); }

} // namespace

int main(int argc, char** argv)
{
    pw_init(&argc, &argv);
    mainLoop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(mainLoop);
    pw_loop_add_signal(loop, SIGINT, quit, nullptr);
    pw_loop_add_signal(loop, SIGTERM, quit, nullptr);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        std::fprintf(stderr, "velmora-synthetic-devices: cannot connect to PipeWire\n");
        return 1;
    }
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::unique_ptr<Microphone>> microphones;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        auto spec = split(argv[i + 1]);
        bool ok = false;
        if (option == "--camera") {
            cameras.push_back(std::make_unique<Camera>());
            ok = addCamera(core, *cameras.back(), spec);
        } else if (option == "--microphone") {
            microphones.push_back(std::make_unique<Microphone>());
            ok = addMicrophone(core, *microphones.back(), spec);
        }
        if (!ok) {
            std::fprintf(stderr, "velmora-synthetic-devices: cannot publish %s %s\n", argv[i], argv[i + 1]);
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pw_main_loop_run(mainLoop);
    for (auto& cam : cameras) pw_stream_destroy(cam->stream);
    for (auto& mic : microphones) pw_stream_destroy(mic->stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(mainLoop);
    pw_deinit();
    return 0;
}
