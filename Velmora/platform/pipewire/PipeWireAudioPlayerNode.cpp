#include "Velmora/platform/pipewire/PipeWireAudioPlayerNode.h"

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
    return std::make_unique<PipeWireAudioPlayerNode>(name);
}

PipeWireAudioPlayerNode::PipeWireAudioPlayerNode(std::string name) : name_(std::move(name))
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

PipeWireAudioPlayerNode::~PipeWireAudioPlayerNode() { stop(); }

Result<void> PipeWireAudioPlayerNode::start()
{
    if (loop_) return {};
    written_ = 0;
    read_ = 0;
    playing_ = false;
    loop_ = pw_thread_loop_new("velmora-player-node", nullptr);
    if (!loop_) return Error{"PipeWire", errno, "PipeWire thread loop could not be created"};
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_NAME, name_.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, name_.c_str(), nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", 480, sampleRate);
    pw_thread_loop_lock(loop_);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), name_.c_str(), props, &streamEvents, this);
    int result = stream_ ? 0 : -(errno ? errno : EIO);
    if (stream_) {
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = sampleRate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        result = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                   pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                                   params, 1);
    }
    pw_thread_loop_unlock(loop_);
    if (result >= 0) result = pw_thread_loop_start(loop_) == 0 ? 0 : -EIO;
    if (result < 0) {
        stop();
        return Error{"PipeWire", -result,
                     strprintf("PipeWire playback stream could not be opened (%s)", std::strerror(-result))};
    }
    return {};
}

void PipeWireAudioPlayerNode::play() { playing_.store(true, std::memory_order_release); }

bool PipeWireAudioPlayerNode::schedule(const float* samples, int frames)
{
    if (!loop_ || frames < 1) return false;
    const std::int64_t w = written_.load(std::memory_order_relaxed);
    const std::int64_t r = read_.load(std::memory_order_acquire);
    if (w - r + frames > ringFrames) return false;
    const auto at = std::size_t(w % ringFrames);
    const std::size_t first = std::min<std::size_t>(std::size_t(frames), ring_.size() - at);
    std::memcpy(&ring_[at], samples, first * sizeof(float));
    std::memcpy(ring_.data(), samples + first, (std::size_t(frames) - first) * sizeof(float));
    written_.store(w + frames, std::memory_order_release);
    return true;
}

void PipeWireAudioPlayerNode::fillNextBuffer()
{
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    if (!out || !d.chunk) {
        pw_stream_queue_buffer(stream_, buffer);
        return;
    }
    std::uint64_t frames = d.maxsize / sizeof(float);
    if (buffer->requested) frames = std::min<std::uint64_t>(frames, buffer->requested);
    std::size_t copied = 0;
    if (playing_.load(std::memory_order_acquire)) {
        const std::int64_t r = read_.load(std::memory_order_relaxed);
        const std::int64_t w = written_.load(std::memory_order_acquire);
        const auto wanted = std::size_t(std::min<std::int64_t>(std::int64_t(frames), w - r));
        const auto at = std::size_t(r % ringFrames);
        const std::size_t first = std::min(wanted, ring_.size() - at);
        std::memcpy(out, &ring_[at], first * sizeof(float));
        std::memcpy(out + first, ring_.data(), (wanted - first) * sizeof(float));
        copied = wanted;
        read_.store(r + std::int64_t(wanted), std::memory_order_release);
    }
    std::memset(out + copied, 0, (std::size_t(frames) - copied) * sizeof(float));
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = std::uint32_t(frames * sizeof(float));
    pw_stream_queue_buffer(stream_, buffer);
}

void PipeWireAudioPlayerNode::stop()
{
    if (!loop_) return;
    // Stopping the loop joins its thread: no process callback runs after this.
    pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    playing_ = false;
}

} // namespace velmora
