// AudioPlayerNode on a PipeWire playback stream (mono float, 48 kHz, 10 ms quantum) made on
// the process's PipeWire owner.
//
// The ring between schedule() and the real-time process callback is single-producer,
// single-consumer and lock-free (release/acquire on the two counters); the callback plays
// silence until play() and when the ring runs dry.
#pragma once

#include "Velmora/platform/AudioPlayerNode.h"

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class PipeWireOwner;
class PipeWireOwnedStream;

class PipeWireAudioPlayerNode final : public AudioPlayerNode {
public:
    /// Room for one second; the owner keeps far less waiting.
    static constexpr int ringFrames = 48000;

    /// The stream runs on `owner` (the process's installed owner when null or lost).
    explicit PipeWireAudioPlayerNode(std::string name, std::shared_ptr<PipeWireOwner> owner = nullptr);
    ~PipeWireAudioPlayerNode() override;

    Result<void> start() override;
    void play() override;
    bool schedule(const float* samples, int frames) override;
    std::int64_t consumedFrames() const override { return read_.load(std::memory_order_acquire); }
    void stop() override;

    /// Runs on the PipeWire thread: fills one buffer of the stream.
    void fillNextBuffer();

private:
    std::string name_;
    std::shared_ptr<PipeWireOwner> owner_;
    std::unique_ptr<PipeWireOwnedStream> stream_; // null while stopped
    std::vector<float> ring_ = std::vector<float>(ringFrames, 0.0f);
    // Frames ever written (by schedule) and ever read (by the callback); the ring holds
    // written - read frames. Each counter has one writer.
    std::atomic<std::int64_t> written_{0};
    std::atomic<std::int64_t> read_{0};
    std::atomic<bool> playing_{false};
};

} // namespace velmora
