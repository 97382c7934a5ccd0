#include "Velmora/platform/pipewire/PipeWireMonitorAudioSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace velmora {

struct PipeWireMonitorAudioSource::Impl {
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    Handler handler;
    AudioFormat format;

    static void onProcess(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        if (!buffer) return;
        spa_buffer* b = buffer->buffer;
        if (b->n_datas > 0 && b->datas[0].data && b->datas[0].chunk) {
            const auto* chunk = b->datas[0].chunk;
            const std::size_t frameBytes = std::size_t(self->format.channels) * sizeof(float);
            const std::size_t offset = std::min<std::size_t>(chunk->offset, b->datas[0].maxsize);
            const std::size_t size = std::min<std::size_t>(chunk->size, b->datas[0].maxsize - offset);
            const auto frames = std::int64_t(size / frameBytes);
            if (frames > 0 && self->handler) {
                PCMBuffer pcm = PCMBuffer::make(self->format, frames);
                std::memcpy(pcm.data.data(), static_cast<const std::uint8_t*>(b->datas[0].data) + offset,
                            std::size_t(frames) * frameBytes);
                const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                SampleTiming timing;
                timing.duration = MediaTime(frames, std::int32_t(self->format.sampleRate));
                timing.presentationTimeStamp = MediaTime(now, 1'000'000'000);
                self->handler(SampleBuffer::makeAudio(std::move(pcm), timing));
            }
        }
        pw_stream_queue_buffer(self->stream, buffer);
    }

    void destroy()
    {
        if (loop) pw_thread_loop_lock(loop);
        if (stream) {
            spa_hook_remove(&listener);
            pw_stream_destroy(stream);
            stream = nullptr;
        }
        if (loop) {
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
            pw_thread_loop_destroy(loop);
            loop = nullptr;
        }
        handler = nullptr;
    }
};

namespace {

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = PipeWireMonitorAudioSource::Impl::onProcess;
    return e;
}();

} // namespace

PipeWireMonitorAudioSource::PipeWireMonitorAudioSource() : impl_(std::make_unique<Impl>())
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

PipeWireMonitorAudioSource::~PipeWireMonitorAudioSource() { stop(); }

ScreenAudioSourceFactory PipeWireMonitorAudioSource::factory()
{
    return [] { return std::make_unique<PipeWireMonitorAudioSource>(); };
}

Result<void> PipeWireMonitorAudioSource::start(int sampleRate, int channels, Handler handler)
{
    stop();
    if (sampleRate <= 0 || channels <= 0 || channels > int(SPA_AUDIO_MAX_CHANNELS))
        return Error{"PipeWire", 1, "Unsupported audio format."};
    impl_->format = {SampleFormat::f32, true, channels, double(sampleRate)};
    impl_->handler = std::move(handler);
    impl_->loop = pw_thread_loop_new("velmora-screen-audio", nullptr);
    if (!impl_->loop) return Error{"PipeWire", 2, "Could not make the PipeWire loop."};

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             PW_KEY_NODE_NAME, "velmora-screen-audio", nullptr);
    pw_thread_loop_lock(impl_->loop);
    impl_->stream = pw_stream_new_simple(pw_thread_loop_get_loop(impl_->loop), "velmora-screen-audio", props, &kEvents,
                                         impl_.get());
    if (!impl_->stream) {
        const std::string reason = std::strerror(errno);
        pw_thread_loop_unlock(impl_->loop);
        impl_->destroy();
        return Error{"PipeWire", 3, "Could not connect to PipeWire: " + reason};
    }
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = std::uint32_t(sampleRate);
    info.channels = std::uint32_t(channels);
    if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // No real-time flag: process runs on this loop's thread, so destroying the stream under the
    // loop lock is enough to know it has finished.
    const int connected =
        pw_stream_connect(impl_->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(impl_->loop);
    if (connected < 0) {
        impl_->destroy();
        return Error{"PipeWire", 4, std::string("Could not connect the capture stream: ") + std::strerror(-connected)};
    }
    if (pw_thread_loop_start(impl_->loop) < 0) {
        impl_->destroy();
        return Error{"PipeWire", 5, "Could not start the PipeWire loop."};
    }
    return {};
}

void PipeWireMonitorAudioSource::stop() { impl_->destroy(); }

ScreenAudioSourceFactory defaultSinkAudioSourceFactory() { return PipeWireMonitorAudioSource::factory(); }

} // namespace velmora
