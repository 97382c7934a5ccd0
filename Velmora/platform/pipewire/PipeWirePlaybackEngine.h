// AudioPlaybackEngine on a PipeWire playback stream.
//
// The stream runs on its own PipeWire thread and pulls sound from a bounded ring (one
// second); scheduled sound that does not fit is dropped, counted and logged at a bounded
// rate. An empty ring plays silence.
#pragma once

#include "Velmora/platform/AudioPlaybackEngine.h"
#include "base/Log.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_stream;

namespace velmora {

class PipeWirePlaybackEngine final : public AudioPlaybackEngine {
public:
    /// `name` becomes the stream's node name and description.
    explicit PipeWirePlaybackEngine(std::string name);
    ~PipeWirePlaybackEngine() override;

    Result<void> start(double sampleRate, int channels) override;
    void stop() override;
    void setVolume(float volume) override;
    bool schedule(const std::int16_t* samples, std::int64_t frames) override;

    std::uint64_t droppedFrames() const { return dropped_.load(); }

    /// Runs on the PipeWire thread: fills one buffer of the stream.
    void fillNextBuffer();

private:
    std::string name_;
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    int channels_ = 2;
    std::atomic<float> volume_{1.0f};
    std::atomic<std::uint64_t> dropped_{0};
    log::RateLimiter dropLog_;

    // Guards ring_, readFrame_ and queuedFrames_ (the owner writes, the PipeWire thread reads).
    std::mutex ringMutex_;
    std::vector<std::int16_t> ring_;
    std::int64_t capacityFrames_ = 0;
    std::int64_t readFrame_ = 0;
    std::int64_t queuedFrames_ = 0;
};

} // namespace velmora
