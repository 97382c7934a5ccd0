// A writer of the virtual microphone for tests: sends a stereo sine through the helper's
// sendAudioPacket in 10 ms packets, paced by the steady clock so that it stays `lead` ahead of
// real time, as the app's feed does. Frame k of a feed is amplitude x sin(2 pi f k / 48000).
#pragma once

#include "audio-helper/AudioHelperClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmora::test {

class SineFeed {
public:
    static constexpr std::uint32_t packetFrames = 480;

    /// Starts sending on its own thread, over `client` (which it keeps).
    /// With `totalFrames`, it stops by itself once it has sent that many (whole packets).
    SineFeed(AudioHelperClient client, double frequency, std::chrono::milliseconds lead = std::chrono::milliseconds(100),
             float amplitude = 0.25f, std::uint64_t totalFrames = UINT64_MAX);
    ~SineFeed();
    SineFeed(const SineFeed&) = delete;
    SineFeed& operator=(const SineFeed&) = delete;

    /// Stops sending; no packet is sent after it returns.
    void stop();
    std::uint64_t framesSent() const { return sent_.load(); }

    /// The packet of `count` frames that starts at frame `first` of a sine feed.
    static std::vector<std::byte> packet(double frequency, float amplitude, std::uint64_t first, std::uint32_t count);

private:
    void run();

    AudioHelperClient client_;
    const double frequency_;
    const std::chrono::milliseconds lead_;
    const float amplitude_;
    const std::uint64_t totalFrames_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

} // namespace velmora::test
