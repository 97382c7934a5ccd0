/*
 * Plays and records call audio through two mono 32-bit float PipeWire streams that share one
 * owner, one Impl and one pair of callbacks. start() stores the callbacks, settles the owner and
 * opens the playback stream, then the capture stream; from there PipeWire drives onRender and
 * onCapture, which hand its mapped buffers straight to the callbacks without a copy. stop(), the
 * destructor and a failed start() end in Impl::destroy(), which closes both streams before it
 * clears the callbacks, because the process functions call them without a check.
 */
#include "Velmora/platform/pipewire/PipeWireDuplexAudio.h"

#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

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
    std::shared_ptr<PipeWireOwner> owner;
    PipeWireOwnedStream output;
    PipeWireOwnedStream input;

    // A null stream or no free buffer skips the cycle. Once dequeued, a buffer is queued again
    // even when it has no mapped data, or the stream would run out of buffers.
    static void onRender(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_stream* stream = self->output.get();
        pw_buffer* buffer = stream ? pw_stream_dequeue_buffer(stream) : nullptr;
        if (!buffer) return;
        spa_data& d = buffer->buffer->datas[0];
        if (d.data && d.chunk) {
            auto* out = static_cast<float*>(d.data);
            // With one channel a frame is one float. A requested count of 0 means PipeWire gave no
            // hint, and the whole buffer is filled. For example, a 4096-byte buffer holds 1024
            // frames, and a request for 480 lowers that to 480 frames, or 1920 bytes in the chunk.
            std::uint64_t frames = d.maxsize / sizeof(float);
            if (buffer->requested) frames = std::min<std::uint64_t>(frames, buffer->requested);
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            self->callbacks.render(out, int(frames), now);
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            d.chunk->size = std::uint32_t(frames * sizeof(float));
        }
        pw_stream_queue_buffer(stream, buffer);
    }

    static void onCapture(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_stream* stream = self->input.get();
        pw_buffer* buffer = stream ? pw_stream_dequeue_buffer(stream) : nullptr;
        if (!buffer) return;
        const spa_data& d = buffer->buffer->datas[0];
        if (d.data && d.chunk) {
            // Offset and size are in bytes and are clamped so the read stays inside the mapping:
            // with maxsize 4096, offset 1000 and size 4000, size becomes 3096, which gives 774
            // frames.
            const std::size_t offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
            const std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
            const int frames = int(size / sizeof(float));
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            if (frames > 0)
                self->callbacks.capture(
                    reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset), frames, now);
        }
        pw_stream_queue_buffer(stream, buffer);
    }

    /// Opens `stream` in `category` ("Playback" or "Capture"); 0 or a negative errno.
    int openStream(PipeWireOwnedStream& stream, const char* category, const char* suffix,
                   const pw_stream_events& events, pw_direction direction);

    void destroy()
    {
        // Closing destroys each stream under the loop's lock: no process callback runs after.
        output.close();
        input.close();
        callbacks = {};
    }
};

namespace {

// Kept at namespace scope because PipeWire holds a pointer to the table, not a copy, while the
// stream listens.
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

int PipeWireDuplexAudio::Impl::openStream(PipeWireOwnedStream& stream, const char* category, const char* suffix,
                                           const pw_stream_events& events, pw_direction direction)
{
    const std::string name = options.name + suffix;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category,
                                             PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME, name.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, name.c_str(), nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", quantumFrames, sampleRate);
    // The target applies to capture alone; without one, captureFromSinkMonitor has no effect.
    if (std::strcmp(category, "Capture") == 0 && options.captureTarget) {
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, options.captureTarget->c_str());
        if (options.captureFromSinkMonitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    }
    // The format pod is built inside this stack buffer, so it is valid only until this call
    // returns.
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const auto flags =
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    return stream.open(owner, name, props, events, this, direction, flags, monoFloatFormat(&builder));
}

PipeWireDuplexAudio::PipeWireDuplexAudio(Options options, std::shared_ptr<PipeWireOwner> owner)
    : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    impl_->owner = std::move(owner);
}

PipeWireDuplexAudio::~PipeWireDuplexAudio() { stop(); }

std::unique_ptr<DuplexAudioDevice> PipeWireDuplexAudio::make() { return make(Options{}); }

std::unique_ptr<DuplexAudioDevice> PipeWireDuplexAudio::make(Options options)
{
    return std::make_unique<PipeWireDuplexAudio>(std::move(options), PipeWireOwner::installed());
}

Result<void> PipeWireDuplexAudio::start(Callbacks callbacks)
{
    // Runs before the check below, so a start() refused for a missing callback still ends a
    // session in progress.
    stop();
    if (!callbacks.render || !callbacks.capture) return Error{"PipeWire", EINVAL, "Call audio needs both callbacks."};
    Impl& impl = *impl_;
    // Set before either stream opens, as a process callback may fire before openStream returns.
    impl.callbacks = std::move(callbacks);
    impl.owner = ownerForStream(impl.owner);
    int result = impl.openStream(impl.output, "Playback", "-output", renderEvents, PW_DIRECTION_OUTPUT);
    if (result >= 0) result = impl.openStream(impl.input, "Capture", "-input", captureEvents, PW_DIRECTION_INPUT);
    // A failed capture stream also takes down the playback stream opened before it, so the device
    // is not left half open. The negative errno is flipped for the error code and text.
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
