/*
 * Plays 16-bit interleaved sound through a PipeWire output stream fed from a ring buffer one
 * second long. start() sizes the ring and opens the stream, schedule() appends frames at the
 * ring's tail, and the process callback takes them from its head through fillNextBuffer(). The two
 * sides share the ring and its counters under ringMutex_, while the volume is atomic and applied
 * on the way out. stop() closes the stream before the ring is emptied, and both the destructor and
 * a failed start() go through it.
 */
#include "Velmora/platform/pipewire/PipeWirePlaybackEngine.h"

#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include "base/Clock.h"
#include "base/Format.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace velmora {
namespace {

// `data` must be the engine itself, which start() hands over as `this` when it opens the stream.
void fillPlaybackBuffer(void* data) { static_cast<PipeWirePlaybackEngine*>(data)->fillNextBuffer(); }

const pw_stream_events playbackStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = fillPlaybackBuffer;
    return events;
}();

} // namespace

// The engine is built even when installed() returns null, because start() settles which owner to
// use.
std::unique_ptr<AudioPlaybackEngine> AudioPlaybackEngine::makeDefault(const std::string& name)
{
    return std::make_unique<PipeWirePlaybackEngine>(name, PipeWireOwner::installed());
}

PipeWirePlaybackEngine::PipeWirePlaybackEngine(std::string name, std::shared_ptr<PipeWireOwner> owner)
    : name_(std::move(name)), owner_(std::move(owner))
{
}

PipeWirePlaybackEngine::~PipeWirePlaybackEngine() { stop(); }

// While a stream is open a second call succeeds without effect: the running rate and channel count
// stay until stop() is called.
Result<void> PipeWirePlaybackEngine::start(double sampleRate, int channels)
{
    if (stream_) return {};
    channels_ = channels;
    {
        std::lock_guard lock(ringMutex_);
        capacityFrames_ = static_cast<std::int64_t>(sampleRate); // one second of sound
        // The ring holds interleaved samples but is counted in frames: 48000 Hz stereo gives a
        // capacity of 48000 frames and 96000 elements.
        ring_.assign(std::size_t(capacityFrames_) * channels, 0);
        readFrame_ = 0;
        queuedFrames_ = 0;
    }
    // Resolved at each start, since the owner given at construction may be null or may have lost
    // its connection by now.
    owner_ = ownerForStream(owner_);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, name_.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, name_.c_str(), nullptr);
    // The latency is a fraction of a second: 480/48000 asks for 10 ms.
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", 480, static_cast<int>(sampleRate));
    // The format pod is built inside this array and ends with start(), so code that needs it later
    // must hold a copy.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = static_cast<std::uint32_t>(sampleRate);
    info.channels = static_cast<std::uint32_t>(channels);
    if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        // Any count but two, mono included, goes out without speaker positions.
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    auto stream = std::make_unique<PipeWireOwnedStream>();
    // Set before the stream connects: the process callback reads it.
    stream_ = std::move(stream);
    const int result = stream_->open(
        owner_, name_, props, playbackStreamEvents, this, PW_DIRECTION_OUTPUT,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
    if (result < 0) {
        // Makes stream_ null again, so that a later start() tries afresh instead of returning at
        // the check above. The result is a negative errno, hence the sign change below.
        stop();
        return Error{"PipeWire", -result,
                     strprintf("PipeWire playback stream could not be opened (%s)", std::strerror(-result))};
    }
    return {};
}

void PipeWirePlaybackEngine::stop()
{
    if (!stream_) return;
    // Closing shuts the stream's gate (the owner's loop destroys it later): no process callback
    // runs after this.
    stream_->close();
    stream_.reset();
    std::lock_guard lock(ringMutex_);
    // Frames not yet played are discarded, not drained.
    queuedFrames_ = 0;
}

// Takes effect from the next buffer filled, on sound already queued too.
void PipeWirePlaybackEngine::setVolume(float volume) { volume_ = std::clamp(volume, 0.0f, 1.0f); }

// Takes all of `frames` or none. A false return for a stopped engine or an empty request is not
// counted as a drop; one for a full ring is.
bool PipeWirePlaybackEngine::schedule(const std::int16_t* samples, std::int64_t frames)
{
    if (!stream_ || frames <= 0) return false;
    {
        std::lock_guard lock(ringMutex_);
        if (queuedFrames_ + frames <= capacityFrames_) {
            std::int64_t writeFrame = (readFrame_ + queuedFrames_) % capacityFrames_;
            for (std::int64_t done = 0; done < frames;) {
                // A run ends at the ring's edge, so a block may need two copies. With capacity
                // 48000, readFrame_ 47000 and 500 queued, 1000 frames go in as 500 at 47500 and
                // 500 at 0.
                const std::int64_t run = std::min(frames - done, capacityFrames_ - writeFrame);
                std::memcpy(&ring_[std::size_t(writeFrame) * channels_], samples + done * channels_,
                            std::size_t(run) * channels_ * sizeof(std::int16_t));
                done += run;
                writeFrame = (writeFrame + run) % capacityFrames_;
            }
            queuedFrames_ += frames;
            return true;
        }
    }
    // Counted and logged after the lock is released, so that formatting the line never holds up
    // fillNextBuffer().
    dropped_ += static_cast<std::uint64_t>(frames);
    if (const auto n = dropLog_.tick(Clock::system().now().time_since_epoch()))
        log::line(strprintf("[AudioDecoder] playback queue full, dropped %llu buffers", static_cast<unsigned long long>(n)));
    return false;
}

void PipeWirePlaybackEngine::fillNextBuffer()
{
    pw_stream* stream = stream_ ? stream_->get() : nullptr;
    if (!stream) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    auto* out = static_cast<std::int16_t*>(d.data);
    if (!out) {
        // The buffer goes back even though nothing can be written, or the stream would have one
        // fewer to work with.
        pw_stream_queue_buffer(stream, buffer);
        return;
    }
    const std::uint32_t stride = static_cast<std::uint32_t>(sizeof(std::int16_t) * channels_);
    std::uint64_t frames = d.maxsize / stride;
    // A request of zero means no preference, and the whole buffer is filled. With 8192 bytes of
    // stereo (stride 4) and 480 requested, 2048 frames become 480.
    if (buffer->requested) frames = std::min<std::uint64_t>(frames, buffer->requested);

    std::int64_t copied = 0;
    {
        std::lock_guard lock(ringMutex_);
        const std::int64_t wanted = std::min<std::int64_t>(static_cast<std::int64_t>(frames), queuedFrames_);
        while (copied < wanted) {
            const std::int64_t run = std::min(wanted - copied, capacityFrames_ - readFrame_);
            std::memcpy(out + copied * channels_, &ring_[std::size_t(readFrame_) * channels_],
                        std::size_t(run) * stride);
            copied += run;
            readFrame_ = (readFrame_ + run) % capacityFrames_;
        }
        queuedFrames_ -= copied;
    }
    // Silence fills what the ring could not supply: with 480 frames to give and 300 queued, the
    // last 180 are zeroed.
    std::memset(out + copied * channels_, 0, std::size_t(frames - std::uint64_t(copied)) * stride);
    const float volume = volume_.load();
    // Full volume leaves the samples untouched. Below it the product is never larger than the
    // sample, so it fits 16 bits after rounding.
    if (volume < 1.0f) {
        for (std::uint64_t i = 0; i < frames * std::uint64_t(channels_); ++i)
            out[i] = static_cast<std::int16_t>(std::lrintf(out[i] * volume));
    }
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    // Covers the silence as well as the copied sound, so an empty ring still yields a full-length
    // buffer.
    d.chunk->size = static_cast<std::uint32_t>(frames * stride);
    pw_stream_queue_buffer(stream, buffer);
}

} // namespace velmora
