/*
 * Turns the buffers of one PipeWire capture stream into timed sample buffers for a handler.
 * start() fixes the format and handler in Impl and opens the stream; onProcess then copies each
 * buffer into a PCMBuffer, stamps it and passes it on. stop(), the destructor and a failed
 * connection go through Impl::destroy(), which closes the stream before it drops the handler, so
 * onProcess does not run while the handler changes.
 */
#include "Velmora/platform/pipewire/PipeWireMonitorAudioSource.h"

#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace velmora {

struct PipeWireMonitorAudioSource::Impl {
    std::shared_ptr<PipeWireOwner> owner;
    PipeWireOwnedStream stream;
    Handler handler;
    AudioFormat format;

    // The buffer goes back to PipeWire at the end even if it held no usable data or no handler is
    // set, so the stream keeps its supply.
    static void onProcess(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_stream* stream = self->stream.get();
        pw_buffer* buffer = stream ? pw_stream_dequeue_buffer(stream) : nullptr;
        if (!buffer) return;
        spa_buffer* b = buffer->buffer;
        if (b->n_datas > 0 && b->datas[0].data && b->datas[0].chunk) {
            const auto* chunk = b->datas[0].chunk;
            // start() refuses a channel count below 1, so the division below cannot be by zero. A
            // partial frame is dropped: in stereo a frame is 8 bytes, and 3844 bytes give 480
            // frames with 4 bytes left out.
            const std::size_t frameBytes = std::size_t(self->format.channels) * sizeof(float);
            const std::size_t offset = std::min<std::size_t>(chunk->offset, b->datas[0].maxsize);
            const std::size_t size = std::min<std::size_t>(chunk->size, b->datas[0].maxsize - offset);
            const auto frames = std::int64_t(size / frameBytes);
            if (frames > 0 && self->handler) {
                // Copied because PipeWire may reuse the memory once the buffer is queued again.
                PCMBuffer pcm = PCMBuffer::make(self->format, frames);
                std::memcpy(pcm.data.data(), static_cast<const std::uint8_t*>(b->datas[0].data) + offset,
                            std::size_t(frames) * frameBytes);
                const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                SampleTiming timing;
                // For example, 480 frames at 48000 Hz last 10 ms. The timestamp is the time of
                // this callback in nanoseconds, not a time taken from the stream.
                timing.duration = MediaTime(frames, std::int32_t(self->format.sampleRate));
                timing.presentationTimeStamp = MediaTime(now, 1'000'000'000);
                self->handler(SampleBuffer::makeAudio(std::move(pcm), timing));
            }
        }
        pw_stream_queue_buffer(stream, buffer);
    }

    void destroy()
    {
        // Closing destroys the stream under the loop's lock: no process callback runs after.
        stream.close();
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

PipeWireMonitorAudioSource::PipeWireMonitorAudioSource(std::shared_ptr<PipeWireOwner> owner)
    : impl_(std::make_unique<Impl>())
{
    impl_->owner = std::move(owner);
}

PipeWireMonitorAudioSource::~PipeWireMonitorAudioSource() { stop(); }

ScreenAudioSourceFactory PipeWireMonitorAudioSource::factory()
{
    // The installed owner is looked up on each call of the factory, so a source gets the one in
    // place when it is made.
    return [] { return std::make_unique<PipeWireMonitorAudioSource>(PipeWireOwner::installed()); };
}

Result<void> PipeWireMonitorAudioSource::start(int sampleRate, int channels, Handler handler)
{
    stop();
    // The upper bound is the length of SPA's position array. stop() has already run, so a refused
    // format still ends a running capture.
    if (sampleRate <= 0 || channels <= 0 || channels > int(SPA_AUDIO_MAX_CHANNELS))
        return Error{"PipeWire", 1, "Unsupported audio format."};
    impl_->format = {SampleFormat::f32, true, channels, double(sampleRate)};
    impl_->handler = std::move(handler);
    impl_->owner = ownerForStream(impl_->owner);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             PW_KEY_NODE_NAME, "velmora-screen-audio", nullptr);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = std::uint32_t(sampleRate);
    info.channels = std::uint32_t(channels);
    // Other channel counts leave the positions at zero, SPA's value for an unknown channel.
    if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    // No real-time flag: process runs on the owner's loop thread, where the handler may take
    // its time without holding up the real-time data loop.
    const int connected = impl_->stream.open(
        impl_->owner, "velmora-screen-audio", props, kEvents, impl_.get(), PW_DIRECTION_INPUT,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
    if (connected < 0) {
        impl_->destroy();
        return Error{"PipeWire", 4, std::string("Could not connect the capture stream: ") + std::strerror(-connected)};
    }
    return {};
}

void PipeWireMonitorAudioSource::stop() { impl_->destroy(); }

ScreenAudioSourceFactory defaultSinkAudioSourceFactory() { return PipeWireMonitorAudioSource::factory(); }

} // namespace velmora
