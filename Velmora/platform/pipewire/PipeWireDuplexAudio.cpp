#include "Velmora/platform/pipewire/PipeWireDuplexAudio.h"

#include "base/Format.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace velmora {

// 10 ms graph quantum: the call's blocks are 10 ms, and a smaller quantum only costs wake-ups.
static constexpr int quantumFrames = 480;

struct PipeWireDuplexAudio::Impl {
    Options options;
    Callbacks callbacks;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* output = nullptr;
    pw_stream* input = nullptr;
    spa_hook outputListener{};
    spa_hook inputListener{};

    static void onRender(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->output);
        if (!buffer) return;
        spa_data& d = buffer->buffer->datas[0];
        if (d.data && d.chunk) {
            auto* out = static_cast<float*>(d.data);
            std::uint64_t frames = d.maxsize / sizeof(float);
            if (buffer->requested) frames = std::min<std::uint64_t>(frames, buffer->requested);
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            self->callbacks.render(out, int(frames), now);
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            d.chunk->size = std::uint32_t(frames * sizeof(float));
        }
        pw_stream_queue_buffer(self->output, buffer);
    }

    static void onCapture(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->input);
        if (!buffer) return;
        const spa_data& d = buffer->buffer->datas[0];
        if (d.data && d.chunk) {
            const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
            const std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
            const int frames = int(size / sizeof(float));
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            if (frames > 0)
                self->callbacks.capture(
                    reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset), frames, now);
        }
        pw_stream_queue_buffer(self->input, buffer);
    }

    pw_stream* makeStream(const char* category, const char* suffix, const pw_stream_events* events, spa_hook* hook)
    {
        const std::string name = options.name + suffix;
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category,
                                                 PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME, name.c_str(),
                                                 PW_KEY_NODE_DESCRIPTION, name.c_str(), nullptr);
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", quantumFrames, sampleRate);
        if (std::strcmp(category, "Capture") == 0 && options.captureTarget) {
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, options.captureTarget->c_str());
            if (options.captureFromSinkMonitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        }
        pw_stream* stream = pw_stream_new(core, name.c_str(), props);
        if (stream) pw_stream_add_listener(stream, hook, events, this);
        return stream;
    }


    void destroy()
    {
        if (!loop) return;
        // Stopping the loop joins its thread: no process callback runs after this.
        pw_thread_loop_stop(loop);
        if (output) {
            spa_hook_remove(&outputListener);
            pw_stream_destroy(output);
        }
        if (input) {
            spa_hook_remove(&inputListener);
            pw_stream_destroy(input);
        }
        output = input = nullptr;
        if (core) pw_core_disconnect(core);
        core = nullptr;
        if (context) pw_context_destroy(context);
        context = nullptr;
        pw_thread_loop_destroy(loop);
        loop = nullptr;
        callbacks = {};
    }
};

namespace {

const pw_stream_events renderEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = PipeWireDuplexAudio::Impl::onRender;
    return e;
}();

const pw_stream_events captureEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = PipeWireDuplexAudio::Impl::onCapture;
    return e;
}();

const spa_pod* monoFloatFormat(spa_pod_builder* builder)
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = DuplexAudioDevice::sampleRate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

} // namespace

PipeWireDuplexAudio::PipeWireDuplexAudio(Options options) : impl_(std::make_unique<Impl>())
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    impl_->options = std::move(options);
}

PipeWireDuplexAudio::~PipeWireDuplexAudio() { stop(); }

std::unique_ptr<DuplexAudioDevice> PipeWireDuplexAudio::make() { return make(Options{}); }

std::unique_ptr<DuplexAudioDevice> PipeWireDuplexAudio::make(Options options)
{
    return std::make_unique<PipeWireDuplexAudio>(std::move(options));
}

Result<void> PipeWireDuplexAudio::start(Callbacks callbacks)
{
    stop();
    if (!callbacks.render || !callbacks.capture) return Error{"PipeWire", EINVAL, "Call audio needs both callbacks."};
    Impl& impl = *impl_;
    impl.callbacks = std::move(callbacks);
    impl.loop = pw_thread_loop_new("velmora-call-audio", nullptr);
    if (!impl.loop) return Error{"PipeWire", errno, "PipeWire thread loop could not be created"};
    int result = 0;
    {
        pw_thread_loop_lock(impl.loop);
        impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
        impl.core = impl.context ? pw_context_connect(impl.context, nullptr, 0) : nullptr;
        if (!impl.core) result = -(errno ? errno : EIO);
        if (result == 0) {
            impl.output = impl.makeStream("Playback", "-output", &renderEvents, &impl.outputListener);
            impl.input = impl.makeStream("Capture", "-input", &captureEvents, &impl.inputListener);
            if (!impl.output || !impl.input) result = -(errno ? errno : EIO);
        }
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS);
        if (result == 0) {
            std::uint8_t buffer[512];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            const spa_pod* params[1] = {monoFloatFormat(&builder)};
            result = pw_stream_connect(impl.output, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        }
        if (result >= 0) {
            std::uint8_t buffer[512];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            const spa_pod* params[1] = {monoFloatFormat(&builder)};
            result = pw_stream_connect(impl.input, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
        }
        pw_thread_loop_unlock(impl.loop);
    }
    if (result >= 0) result = pw_thread_loop_start(impl.loop) == 0 ? 0 : -EIO;
    if (result < 0) {
        stop();
        return Error{"PipeWire", -result,
                     strprintf("PipeWire call audio could not be opened (%s)", std::strerror(-result))};
    }
    return {};
}

void PipeWireDuplexAudio::stop() { impl_->destroy(); }

// One quantum on the way out, one on the way in, and the sink's own buffering.
int PipeWireDuplexAudio::echoDelayMilliseconds() const { return 3 * quantumFrames * 1000 / sampleRate; }

std::unique_ptr<DuplexAudioDevice> makeDefaultDuplexAudioDevice() { return PipeWireDuplexAudio::make(); }

} // namespace velmora
