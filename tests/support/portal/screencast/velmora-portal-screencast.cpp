// The desktop's screen-sharing chooser, answered without a user: a stand-in for the backend
// (org.freedesktop.impl.portal.ScreenCast) that the real xdg-desktop-portal calls. When the
// portal asks it to Start, it publishes a real PipeWire video node on the daemon it finds
// (PIPEWIRE_RUNTIME_DIR) and answers with that node, its size and source type.
//
//   velmora-portal-screencast --name BUS_NAME
//
// Commands on standard input, one a line:
//   answer monitor|window [BGRx|BGRA|RGBx]   what the next Start picks (default: monitor BGRx)
//   answer cancel|fail                        the next Start is cancelled, or fails
//   close                                     the desktop ends the newest session (its node
//                                             stays until exit, so the two events cannot race)
//   vanish                                    the newest session's node goes away (a closed window)
// It prints "ready" once it owns BUS_NAME, then "selected types=T cursor=C" for each
// SelectSources, "started NODE" after each answered Start, "closed" and "vanished" when it
// has done those commands and "app-closed" when the portal closed a session for the application.
//
// The picture is 320x240: the left half red (R 200, G 40, B 10), the right half blue
// (R 10, G 40, B 200); the padding byte of the x formats is 0. 30 frames a second.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

volatile std::sig_atomic_t stopRequested = 0;
pw_thread_loop* loop = nullptr;
pw_core* core = nullptr;
sd_bus* bus = nullptr;

struct Answer {
    std::string kind = "monitor"; // monitor, window, cancel, fail
    std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
};
Answer next;

/// One published picture source (all touched with the loop lock held, but for the fields
/// set before it connects).
struct Source {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* timer = nullptr;
    std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
    std::uint32_t nodeID = SPA_ID_INVALID;

    // This libpipewire queues calls onto the main loop that hold the stream without keeping
    // it alive (the end of each cycle it drove, "trigger done", and a drain), and destroying the
    // stream does not take them back: one still queued then ran on freed memory, in about one
    // session's close in eighty at load. So the stream stops first (its node leaves the data
    // thread, which queues nothing after), the main loop runs what was queued, and only then
    // does the stream go.
    ~Source()
    {
        pw_thread_loop_lock(loop);
        if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
        timer = nullptr; // the stream's last state changes come while it stops
        if (stream) {
            pw_stream_disconnect(stream);
            // Queued behind everything the loop holds and waited for; the thread loop lets its
            // lock go while this thread waits.
            pw_loop_invoke(
                pw_thread_loop_get_loop(loop),
                [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }, 0, nullptr, 0,
                true, nullptr);
            spa_hook_remove(&listener);
            pw_stream_destroy(stream);
        }
        pw_thread_loop_unlock(loop);
    }
};

struct Session {
    std::string path;
    sd_bus_slot* object = nullptr;
    std::unique_ptr<Source> source;
    ~Session() { sd_bus_slot_unref(object); }
};
std::map<std::string, std::unique_ptr<Session>> sessions;
std::string newest;
// Sessions ended inside a bus callback go after the dispatch: their object may be the one
// whose method is running.
std::vector<std::unique_ptr<Session>> ended;
// Nodes of sessions the desktop ended, kept until exit.
std::vector<std::unique_ptr<Source>> lingering;

void endSession(const std::string& path)
{
    const auto it = sessions.find(path);
    if (it == sessions.end()) return;
    ended.push_back(std::move(it->second));
    sessions.erase(it);
}

void fill(std::uint8_t* p, std::uint32_t format, bool left)
{
    const std::uint8_t r = left ? 200 : 10, g = 40, b = left ? 10 : 200;
    const std::uint8_t pad = format == SPA_VIDEO_FORMAT_BGRA ? 255 : 0;
    if (format == SPA_VIDEO_FORMAT_RGBx) {
        p[0] = r, p[1] = g, p[2] = b, p[3] = pad;
    } else {
        p[0] = b, p[1] = g, p[2] = r, p[3] = pad;
    }
}

// Runs on PipeWire's data thread (the stream is made with RT_PROCESS), touching only what is set
// before it connects. Without that flag this libpipewire hands each process call to the main loop
// as a queued call holding the stream (see ~Source for the calls it queues there all the same).
void onProcess(void* data)
{
    auto* s = static_cast<Source*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.maxsize >= std::uint32_t(kWidth * kHeight * 4)) {
        auto* base = static_cast<std::uint8_t*>(d.data);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) fill(base + (y * kWidth + x) * 4, s->format, x < kWidth / 2);
        }
        d.chunk->offset = 0;
        d.chunk->stride = kWidth * 4;
        d.chunk->size = kWidth * kHeight * 4;
    }
    pw_stream_queue_buffer(s->stream, b);
}

void onTick(void* data, std::uint64_t)
{
    auto* s = static_cast<Source*>(data);
    pw_stream_trigger_process(s->stream);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* s = static_cast<Source*>(data);
    if (s->nodeID == SPA_ID_INVALID) s->nodeID = pw_stream_get_node_id(s->stream);
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    timespec first{0, streaming ? 1 : 0}, interval{0, streaming ? 1'000'000'000 / 30 : 0};
    if (s->timer) pw_loop_update_timer(pw_thread_loop_get_loop(loop), s->timer, &first, &interval, false);
    pw_thread_loop_signal(loop, false);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto* s = static_cast<Source*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kWidth * kHeight * 4),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kWidth * 4)))};
    pw_stream_update_params(s->stream, params, 1);
}

const pw_stream_events sourceEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
}();

/// Publishes a source and waits (up to 5 s) for its node id; null on failure.
std::unique_ptr<Source> publish(std::uint32_t format)
{
    auto s = std::make_unique<Source>();
    s->format = format;
    pw_thread_loop_lock(loop);
    s->timer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), onTick, s.get());
    s->stream = pw_stream_new(core, "velmora-test-screen",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                                "velmora-test-screen", nullptr));
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
    spa_fraction rate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(30, 1), one = SPA_FRACTION(1, 1);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &one, &maxRate)))};
    bool ok = s->stream != nullptr;
    if (ok) {
        pw_stream_add_listener(s->stream, &s->listener, &sourceEvents, s.get());
        ok = pw_stream_connect(s->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                               pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                               PW_STREAM_FLAG_RT_PROCESS),
                               params, 1) == 0;
    }
    while (ok && s->nodeID == SPA_ID_INVALID) {
        if (pw_thread_loop_timed_wait(loop, 5) != 0) ok = false;
    }
    pw_thread_loop_unlock(loop);
    if (!ok) return nullptr;
    return s;
}

int reply(sd_bus_message* m, std::uint32_t code)
{
    return sd_bus_reply_method_return(m, "ua{sv}", code, 0);
}

int sessionClose(sd_bus_message* m, void*, sd_bus_error*)
{
    const std::string path = sd_bus_message_get_path(m);
    std::printf("app-closed\n");
    std::fflush(stdout);
    sd_bus_reply_method_return(m, "");
    endSession(path);
    return 1;
}

const sd_bus_vtable sessionVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", sessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_VTABLE_END,
};

int createSession(sd_bus_message* m, void*, sd_bus_error*)
{
    const char *handle = nullptr, *sessionPath = nullptr, *appID = nullptr;
    if (const int r = sd_bus_message_read(m, "oos", &handle, &sessionPath, &appID); r < 0) return r;
    auto session = std::make_unique<Session>();
    session->path = sessionPath;
    if (const int r = sd_bus_add_object_vtable(bus, &session->object, sessionPath, "org.freedesktop.impl.portal.Session",
                                               sessionVTable, nullptr);
        r < 0) {
        return r;
    }
    sessions[session->path] = std::move(session);
    newest = sessionPath;
    return reply(m, 0);
}

int selectSources(sd_bus_message* m, void*, sd_bus_error*)
{
    const char *handle = nullptr, *sessionPath = nullptr, *appID = nullptr;
    if (const int r = sd_bus_message_read(m, "oos", &handle, &sessionPath, &appID); r < 0) return r;
    std::uint32_t types = 0, cursor = 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const std::string k = key ? key : "";
            if (k == "types") sd_bus_message_read(m, "v", "u", &types);
            else if (k == "cursor_mode") sd_bus_message_read(m, "v", "u", &cursor);
            else sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    std::printf("selected types=%u cursor=%u\n", types, cursor);
    std::fflush(stdout);
    return reply(m, 0);
}

int start(sd_bus_message* m, void*, sd_bus_error*)
{
    const char *handle = nullptr, *sessionPath = nullptr, *appID = nullptr, *parent = nullptr;
    if (const int r = sd_bus_message_read(m, "ooss", &handle, &sessionPath, &appID, &parent); r < 0) return r;
    const auto it = sessions.find(sessionPath);
    if (next.kind == "cancel") return reply(m, 1);
    if (next.kind == "fail" || it == sessions.end()) return reply(m, 2);
    it->second->source = publish(next.format);
    if (!it->second->source) return reply(m, 2);
    const std::uint32_t node = it->second->source->nodeID;
    const std::uint32_t type = next.kind == "window" ? 2 : 1;
    sd_bus_message* r = nullptr;
    int rc = sd_bus_message_new_method_return(m, &r);
    if (rc >= 0) rc = sd_bus_message_append(r, "u", 0u);
    if (rc >= 0)
        rc = sd_bus_message_append(r, "a{sv}", 1, "streams", "a(ua{sv})", 1, node, 3, "position", "(ii)", 0, 0, "size",
                                   "(ii)", kWidth, kHeight, "source_type", "u", type);
    if (rc >= 0) rc = sd_bus_send(nullptr, r, nullptr);
    sd_bus_message_unref(r);
    std::printf("started %u\n", node);
    std::fflush(stdout);
    return rc < 0 ? rc : 1;
}

int uintProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*)
{
    const std::string p = property;
    const std::uint32_t value = p == "version" ? 4 : 3; // monitor | window; hidden | embedded cursor
    return sd_bus_message_append(reply, "u", value);
}

const sd_bus_vtable screenCastVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", selectSources, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", uintProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", uintProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", uintProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

void command(const std::string& line)
{
    if (line.rfind("answer ", 0) == 0) {
        char kind[32] = {}, format[16] = {};
        const int n = std::sscanf(line.c_str() + 7, "%31s %15s", kind, format);
        next.kind = kind;
        next.format = SPA_VIDEO_FORMAT_BGRx;
        if (n > 1 && std::strcmp(format, "BGRA") == 0) next.format = SPA_VIDEO_FORMAT_BGRA;
        if (n > 1 && std::strcmp(format, "RGBx") == 0) next.format = SPA_VIDEO_FORMAT_RGBx;
    } else if (line == "close") {
        const auto it = sessions.find(newest);
        if (it == sessions.end()) return;
        sd_bus_emit_signal(bus, it->first.c_str(), "org.freedesktop.impl.portal.Session", "Closed", "");
        sd_bus_flush(bus);
        if (it->second->source) lingering.push_back(std::move(it->second->source));
        endSession(newest);
        std::printf("closed\n");
        std::fflush(stdout);
    } else if (line == "vanish") {
        const auto it = sessions.find(newest);
        if (it == sessions.end()) return;
        it->second->source.reset();
        std::printf("vanished\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string name;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
    }
    if (name.empty()) {
        std::fprintf(stderr, "usage: %s --name BUS_NAME\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGPIPE, SIG_IGN);

    pw_init(&argc, &argv);
    loop = pw_thread_loop_new("velmora-portal-screencast", nullptr);
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    core = pw_context_connect(context, nullptr, 0);
    if (!core || pw_thread_loop_start(loop) < 0) {
        std::fprintf(stderr, "velmora-portal-screencast: cannot connect to PipeWire\n");
        return 1;
    }
    int r = sd_bus_open_user(&bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, kObjectPath, "org.freedesktop.impl.portal.ScreenCast", screenCastVTable,
                                     nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora-portal-screencast: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string input;
    bool stdinOpen = true;
    while (!stopRequested) {
        r = sd_bus_process(bus, nullptr);
        ended.clear();
        if (r < 0) break;
        if (r > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0) continue; // wakes at least every 200 ms to see a stop
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char chunk[256];
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0) stdinOpen = false;
            else input.append(chunk, std::size_t(n));
            for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
                command(input.substr(0, nl));
                input.erase(0, nl + 1);
            }
        }
    }
    sessions.clear();
    ended.clear();
    lingering.clear();
    sd_bus_flush_close_unref(bus);
    pw_thread_loop_stop(loop);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    pw_deinit();
    return 0;
}
