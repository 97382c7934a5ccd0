// AudioPlaybackEngine on a PipeWire playback stream.
//
// The stream runs on the process's PipeWire owner (its real-time data loop) and pulls sound from a bounded ring (one
// second); scheduled sound that does not fit is dropped, counted and logged at a bounded
// rate. An empty ring plays silence.
#pragma once

#include "Velmora/platform/AudioPlaybackEngine.h"
#include "base/Log.h"

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

class PipeWireOwner;
class PipeWireOwnedStream;

class PipeWirePlaybackEngine final : public AudioPlaybackEngine {
public:
    /// `name` becomes the stream's node name and description; the stream runs on `owner`
    /// (the process's installed owner when null or lost).
    explicit PipeWirePlaybackEngine(std::string name, std::shared_ptr<PipeWireOwner> owner = nullptr);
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
    std::shared_ptr<PipeWireOwner> owner_;
    std::unique_ptr<PipeWireOwnedStream> stream_; // null while stopped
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
