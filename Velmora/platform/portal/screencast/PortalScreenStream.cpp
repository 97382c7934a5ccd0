#include "Velmora/platform/portal/screencast/PortalScreenStream.h"

#include "Velmora/platform/ScreenSample.h"
#include "Velmora/platform/ScreenStreamOutputs.h"
#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "Velmora/platform/portal/screencast/PortalScreenCastSession.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/Mutex.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace velmora {
namespace {

constexpr const char* errorDomain = "PortalScreenCast";

/// Copies one row of `width` pixels into BGRA with an opaque alpha.
void convertRow(std::uint32_t layout, const std::uint8_t* in, std::uint8_t* out, int width)
{
    switch (layout) {
    case SPA_VIDEO_FORMAT_BGRA: std::memcpy(out, in, std::size_t(width) * 4); break;
    case SPA_VIDEO_FORMAT_BGRx:
        for (int x = 0; x < width; ++x, in += 4, out += 4) out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
        break;
    case SPA_VIDEO_FORMAT_RGBx:
        for (int x = 0; x < width; ++x, in += 4, out += 4) out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
        break;
    default: break;
    }
}

} // namespace

struct PortalScreenStream::Impl {
    std::shared_ptr<PortalScreenCastSession> session;
    ScreenStreamConfiguration configuration;
    std::unique_ptr<ScreenAudioSource> audio;
    ScreenCaptureBackend::DidStopWithError didStop;
    PortalScreenStream* owner = nullptr;
    ScreenContent content; // the shared content, as the session chose it (kept for the loop thread)
    // The backend's queue for the portal's calls (see PortalScreenCaptureBackend).
    std::weak_ptr<DispatchQueue> portalCalls;

    ScreenStreamOutputs outputs{errorDomain, "[PortalScreenStream]"};
    // The portal's watch of the session: made and ended on the portal-calls queue.
    std::uint64_t watch = 0;

    // The owner the stream's PipeWire work is posted to; set by a start, given up by the stop
    // (caller's thread).
    std::shared_ptr<PipeWireOwner> pipewire;

    // Once the stream has stopped, nothing reaches `owner` (it may be gone) and a connection
    // still to be made is not made. Loop-thread deliveries hold this only while they post.
    Mutex ownerMutex;
    bool stopped VELMORA_GUARDED_BY(ownerMutex) = false;

    // PipeWire: a core of the process's owner on the portal's remote, on the owner's loop;
    // made, used and destroyed only on the loop's thread (work posted there), so no caller
    // ever waits for the loop's lock while the loop copies a picture.
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook registryListener{};
    spa_hook streamListener{};
    std::uint32_t layout = SPA_VIDEO_FORMAT_UNKNOWN;
    int width = 0, height = 0;
    std::unique_ptr<PixelBufferPool> pool;
    bool nodeGone = false;
    std::uint64_t dropped = 0;
    log::RateLimiter dropLog;

    void deliver(const SampleBufferRef& sample, ScreenStreamOutputType type)
    {
        MutexLock lock(ownerMutex);
        if (!stopped) outputs.deliver(*owner, sample, type);
    }

    void countDrop()
    {
        ++dropped;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (auto n = dropLog.tick(std::chrono::duration_cast<std::chrono::nanoseconds>(now)))
            log::line("[PortalScreenStream] all " + std::to_string(configuration.queueDepth) +
                      " frame buffers in use, dropped " + std::to_string(n) + " frames");
    }

    // The node's picture in a BGRA buffer of ours; null when the buffer holds no whole picture.
    PixelBufferRef copy(const spa_buffer* buffer)
    {
        if (!pool || buffer->n_datas < 1) return nullptr;
        const spa_data& d = buffer->datas[0];
        if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) || d.chunk->size == 0) return nullptr;
        const std::size_t rowBytes = std::size_t(width) * 4;
        const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : rowBytes;
        const std::size_t needed = stride * std::size_t(height - 1) + rowBytes;
        if (stride < rowBytes || d.chunk->offset > d.maxsize || needed > d.maxsize - d.chunk->offset ||
            needed > d.chunk->size) {
            return nullptr;
        }
        auto picture = pool->acquire();
        if (!picture) {
            countDrop();
            return nullptr;
        }
        const auto* in = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        const auto& plane = picture->plane(0);
        for (int y = 0; y < height; ++y) convertRow(layout, in + stride * std::size_t(y), plane.data + plane.stride * y, width);
        picture->colorTags = configuration.colorSpace;
        return picture;
    }

    // Outside real-time mode one call may find several pictures waiting: only the newest counts.
    static void onProcess(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = b;
        }
        if (!newest) return;
        PixelBufferRef picture = self->copy(newest->buffer);
        pw_stream_queue_buffer(self->stream, newest);
        if (picture)
            self->deliver(makeScreenSample(std::move(picture), ScreenFrameStatus::complete,
                                           self->configuration.minimumFrameInterval),
                          ScreenStreamOutputType::screen);
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 || info.size.height == 0) return;
        self->layout = info.format;
        self->width = int(info.size.width);
        self->height = int(info.size.height);
        self->pool = std::make_unique<PixelBufferPool>(self->width, self->height, PixelFormat::bgra,
                                                       std::max(1, self->configuration.queueDepth));
        // Pictures in memory we can read: no DMA-BUF.
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
        pw_stream_update_params(self->stream, params, 1);
        log::line("[PortalScreenStream] " + std::to_string(self->width) + "x" + std::to_string(self->height) + " " +
                  (info.format == SPA_VIDEO_FORMAT_RGBx ? "RGBx" : info.format == SPA_VIDEO_FORMAT_BGRA ? "BGRA" : "BGRx"));
    }

    // The content is gone (the window closed, the monitor unplugged): one frame says so.
    void contentGone(const std::string& why)
    {
        if (nodeGone) return;
        nodeGone = true;
        log::line("[PortalScreenStream] the shared content is gone: " + why);
        deliver(makeScreenSample(nullptr, ScreenFrameStatus::stopped, configuration.minimumFrameInterval),
                ScreenStreamOutputType::screen);
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        if (state == PW_STREAM_STATE_ERROR) static_cast<Impl*>(data)->contentGone(error ? error : "stream error");
    }

    static void onGlobalRemove(void* data, std::uint32_t id)
    {
        auto* self = static_cast<Impl*>(data);
        if (id == std::uint32_t(self->content.id)) self->contentGone("the node was removed");
    }

    // On the loop thread: connects to the portal's remote and links the stream to the node.
    std::optional<Error> connectLocked(PipeWireOwner& owner, int fd)
    {
        core = owner.connectFd(fd); // the core owns fd from here on
        if (!core) return Error{errorDomain, 6, std::string("Could not connect to PipeWire: ") + std::strerror(errno)};

        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global_remove = onGlobalRemove;
            return e;
        }();
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        if (registry) pw_registry_add_listener(registry, &registryListener, &registryEvents, this);

        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
            e.param_changed = onParamChanged;
            e.process = onProcess;
            return e;
        }();
        stream = pw_stream_new(core, "velmora-screen",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream) return Error{errorDomain, 6, "Could not make the PipeWire stream."};
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        const auto& content = this->content;
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle size = SPA_RECTANGLE(std::uint32_t(std::max(1, content.width)), std::uint32_t(std::max(1, content.height)));
        spa_rectangle smallest = SPA_RECTANGLE(1, 1), largest = SPA_RECTANGLE(16384, 16384);
        const auto interval = configuration.minimumFrameInterval;
        spa_fraction variable = SPA_FRACTION(0, 1);
        spa_fraction fastest = SPA_FRACTION(std::uint32_t(interval.timescale), std::uint32_t(std::max<std::int64_t>(1, interval.value)));
        spa_fraction slowest = SPA_FRACTION(0, 1), ceiling = SPA_FRACTION(1000, 1);
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &ceiling)))};
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_DONT_RECONNECT);
        if (const int r = pw_stream_connect(stream, PW_DIRECTION_INPUT, std::uint32_t(content.id), flags, params, 1); r < 0)
            return Error{errorDomain, 6, std::string("Could not connect the screen stream: ") + std::strerror(-r)};
        return std::nullopt;
    }

    // On the loop thread: destroys the stream and its core; no callback runs after this. The
    // process calls the stream queued on the loop run first (deliveries find the stream
    // stopped), while the stream and its pool still stand.
    void closeLocked()
    {
        if (stream) {
            destroyStreamAfterQueuedCalls(stream, streamListener);
            stream = nullptr;
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core) pw_core_disconnect(core);
        core = nullptr;
        pool.reset();
    }

    // The desktop ended the session (or the portal went away): the stream stops by itself.
    void sessionEnded(const std::string& reason)
    {
        if (!outputs.shut()) return; // stopped already
        log::line("[PortalScreenStream] stopped: " + reason);
        // Under the owner's lock, as every delivery: a stop that came first wins, and a stop (the
        // owner's destructor among them) that comes meanwhile waits until the owner is told.
        MutexLock lock(ownerMutex);
        if (stopped || !didStop) return;
        didStop(*owner, Error{errorDomain, 4, reason});
    }

    bool wasStopped()
    {
        MutexLock lock(ownerMutex);
        return stopped;
    }
};

namespace {

// A start's completion, run once: with the outcome, or (when the work carrying it is dropped
// because the portal or PipeWire went away first) as stopped.
class PendingStart {
public:
    explicit PendingStart(ScreenStream::Completion completion) : completion_(std::move(completion)) {}
    ~PendingStart() { finish(Error{errorDomain, 4, "The screen capture was stopped."}); }
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;
    void finish(std::optional<Error> outcome)
    {
        if (auto completion = std::exchange(completion_, nullptr)) completion(std::move(outcome));
    }

private:
    ScreenStream::Completion completion_;
};

} // namespace

PortalScreenStream::PortalScreenStream(std::shared_ptr<PortalScreenCastSession> session,
                                       ScreenStreamConfiguration configuration, std::unique_ptr<ScreenAudioSource> audio,
                                       ScreenCaptureBackend::DidStopWithError didStop,
                                       std::weak_ptr<DispatchQueue> portalCalls)
    : impl_(std::make_shared<Impl>())
{
    impl_->portalCalls = std::move(portalCalls);
    impl_->session = std::move(session);
    impl_->configuration = configuration;
    impl_->audio = std::move(audio);
    impl_->didStop = std::move(didStop);
    impl_->owner = this;
    impl_->content = impl_->session->content();
}

PortalScreenStream::~PortalScreenStream()
{
    stopCapture([](std::optional<Error>) {});
    // What the loop's last task does not use goes here, not on PipeWire's loop thread.
    impl_->audio.reset();
    impl_->session.reset();
    MutexLock lock(impl_->ownerMutex);
    impl_->didStop = nullptr;
}

Result<void> PortalScreenStream::addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue)
{
    return impl_->outputs.add(type, std::move(handler), queue);
}

void PortalScreenStream::startCapture(Completion completion)
{
    if (auto begun = impl_->outputs.begin(); !begun.ok()) {
        completion(begun.error());
        return;
    }
    impl_->pipewire = PipeWireOwner::installed();
    if (!impl_->pipewire) {
        completion(Error{errorDomain, 6, "Could not connect to PipeWire."});
        return;
    }
    impl_->outputs.open();
    // The portal's calls (the session's watch, OpenPipeWireRemote) are D-Bus round trips: they
    // run on the portal-calls queue, and the stream is made on PipeWire's loop with the
    // descriptor they bring. The caller waits for neither; a stop meanwhile wins.
    auto pending = std::make_shared<PendingStart>(std::move(completion));
    const auto portalCalls = impl_->portalCalls.lock();
    if (!portalCalls) return; // the backend is gone with the app's end: the pending start reports stopped
    portalCalls->async([impl = impl_, session = impl_->session, pipewire = impl_->pipewire, pending] {
        if (impl->wasStopped()) return; // the pending start reports it as it goes
        // Held weakly: the watch lives on the portal's thread, which must never end the stream.
        std::weak_ptr<Impl> weak = impl;
        impl->watch = session->portal().watchSession(session->handle(), [weak](const std::string& reason) {
            if (auto alive = weak.lock()) alive->sessionEnded(reason);
        });
        // A session that ended before the watch began is seen here instead.
        if (auto reason = session->endReason()) impl->sessionEnded(*reason);
        if (impl->wasStopped()) return;
        auto fd = session->openPipeWireRemote();
        if (impl->wasStopped()) {
            if (fd) close(*fd);
            return;
        }
        if (!fd) return pending->finish(fd.error());
        // The stream is made on the loop thread; the completion runs there once it is linked.
        pipewire->post([impl, owner = pipewire.get(), fd = *fd, pending] {
            if (impl->wasStopped()) {
                close(fd);
                return;
            }
            auto failure = impl->connectLocked(*owner, fd);
            if (failure) impl->closeLocked();
            pending->finish(failure);
        });
    });
    impl_->outputs.startAudio(impl_->audio, impl_->configuration, *this);
}

void PortalScreenStream::stopCapture(Completion completion)
{
    impl_->outputs.shut();
    {
        // Waits at most for a delivery under way to post its sample, never for the loop.
        MutexLock lock(impl_->ownerMutex);
        impl_->stopped = true;
    }
    if (impl_->audio) impl_->audio->stop();
    if (auto pipewire = std::move(impl_->pipewire)) {
        // The stream goes on the loop thread, after a connection posted before; the task keeps
        // the stream's state alive until then. The owner reference is let go here, never on
        // its loop. The watch goes on the portal-calls queue, after the start that made it
        // there (a session end it still reports finds the outputs shut and does nothing).
        pipewire->post([impl = impl_] { impl->closeLocked(); });
        if (const auto portalCalls = impl_->portalCalls.lock()) {
            portalCalls->async([impl = impl_, session = impl_->session] {
                if (impl->watch) session->portal().unwatchSession(std::exchange(impl->watch, 0));
            });
        }
    }
    impl_->session->close();
    completion(std::nullopt);
}

} // namespace velmora
