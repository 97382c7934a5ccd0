/*
 * Plays mono float samples through a PipeWire stream, with a ring between the caller and the
 * real-time thread. start() empties the ring and opens the stream, schedule() appends samples, and
 * the stream's process callback takes them out again in fillNextBuffer(). Samples may be scheduled
 * between start() and play(); they wait in the ring while the callback sends silence.
 */
#include "Velmora/platform/pipewire/PipeWireAudioPlayerNode.h"

#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include "base/Format.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace velmora {
namespace {

void onProcess(void* data) { static_cast<PipeWireAudioPlayerNode*>(data)->fillNextBuffer(); }

const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    return events;
}();

} // namespace

std::unique_ptr<AudioPlayerNode> AudioPlayerNode::makeDefault(const std::string& name)
{
    return std::make_unique<PipeWireAudioPlayerNode>(name, PipeWireOwner::installed());
}

PipeWireAudioPlayerNode::PipeWireAudioPlayerNode(std::string name, std::shared_ptr<PipeWireOwner> owner)
    : name_(std::move(name)), owner_(std::move(owner))
{
}

PipeWireAudioPlayerNode::~PipeWireAudioPlayerNode() { stop(); }

Result<void> PipeWireAudioPlayerNode::start()
{
    if (stream_) return {};
    // The counters are reset before the stream opens, because the callback may run as soon as it
    // connects. consumedFrames() therefore counts from zero after each start.
    written_ = 0;
    read_ = 0;
    playing_ = false;
    owner_ = ownerForStream(owner_);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME, name_.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, name_.c_str(), nullptr);
    // The latency is a fraction of a second: 480 frames at 48000 Hz ask for 10 ms.
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", 480, sampleRate);
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = sampleRate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    // Set before the stream connects: the process callback reads it.
    stream_ = std::make_unique<PipeWireOwnedStream>();
    const int result = stream_->open(
        owner_, name_, props, streamEvents, this, PW_DIRECTION_OUTPUT,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
    if (result < 0) {
        // Drops the failed stream, so that a later start() tries again and does not return early
        // at the check for `stream_`.
        stop();
        return Error{"PipeWire", -result,
                     strprintf("PipeWire playback stream could not be opened (%s)", std::strerror(-result))};
    }
    return {};
}

void PipeWireAudioPlayerNode::play() { playing_.store(true, std::memory_order_release); }

bool PipeWireAudioPlayerNode::schedule(const float* samples, int frames)
{
    if (!stream_ || frames < 1) return false;
    const std::int64_t w = written_.load(std::memory_order_relaxed);
    const std::int64_t r = read_.load(std::memory_order_acquire);
    // All or nothing: with 47000 frames waiting, 480 more fit, but 1500 would make 48500 and are
    // refused without writing any.
    if (w - r + frames > ringFrames) return false;
    const auto at = std::size_t(w % ringFrames);
    // The part up to the ring's end goes first and the rest wraps to index 0: at 47900, 480 frames
    // split into 100 and 380.
    const std::size_t first = std::min<std::size_t>(std::size_t(frames), ring_.size() - at);
    std::memcpy(&ring_[at], samples, first * sizeof(float));
    std::memcpy(ring_.data(), samples + first, (std::size_t(frames) - first) * sizeof(float));
    // Published only after the copies; the release pairs with the callback's acquire, so it cannot
    // see the new count before the samples.
    written_.store(w + frames, std::memory_order_release);
    return true;
}

void PipeWireAudioPlayerNode::fillNextBuffer()
{
    pw_stream* stream = stream_ ? stream_->get() : nullptr;
    if (!stream) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    if (!out || !d.chunk) {
        // A dequeued buffer goes back even when it cannot be filled, or the stream would run short
        // of buffers.
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    std::uint64_t frames = d.maxsize / sizeof(float);
    // Zero means the stream made no request; the whole buffer is then filled.
    if (buffer->requested) frames = std::min<std::uint64_t>(frames, buffer->requested);
    std::size_t copied = 0;
    if (playing_.load(std::memory_order_acquire)) {
        const std::int64_t r = read_.load(std::memory_order_relaxed);
        const std::int64_t w = written_.load(std::memory_order_acquire);
        // With 480 frames asked and 200 waiting, 200 are copied and the memset below adds 280 of
        // silence.
        const auto wanted = std::size_t(std::min<std::int64_t>(std::int64_t(frames), w - r));
        const auto at = std::size_t(r % ringFrames);
        const std::size_t first = std::min(wanted, ring_.size() - at);
        std::memcpy(out, &ring_[at], first * sizeof(float));
        std::memcpy(out + first, ring_.data(), (wanted - first) * sizeof(float));
        copied = wanted;
        // Advanced after the copies, so schedule() cannot overwrite samples still being read.
        // Silence is not counted.
        read_.store(r + std::int64_t(wanted), std::memory_order_release);
    }
    std::memset(out + copied, 0, (std::size_t(frames) - copied) * sizeof(float));
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = std::uint32_t(frames * sizeof(float));
    pw_stream_queue_buffer(stream, buffer);
}

void PipeWireAudioPlayerNode::stop()
{
    if (!stream_) return;
    // Closing destroys the stream under the loop's lock: no process callback runs after this.
    stream_->close();
    stream_.reset();
    playing_ = false;
}

} // namespace velmora
