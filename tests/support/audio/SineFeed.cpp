/*
 * A background thread derives the frames due from the steady clock and sends them packet by
 * packet, each computed from its frame position alone, so no phase carries over between packets.
 */
#include "tests/support/audio/SineFeed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora::test {

// thread_ is declared last, so run() finds the other members, both atomics included, already
// built.
SineFeed::SineFeed(AudioHelperClient client, double frequency, std::chrono::milliseconds lead, float amplitude,
                   std::uint64_t totalFrames)
    : client_(std::move(client)), frequency_(frequency), lead_(lead), amplitude_(amplitude), totalFrames_(totalFrames),
      thread_([this] { run(); }) {}

SineFeed::~SineFeed() { stop(); }

void SineFeed::stop() {
    stopping_.store(true);
    // A repeated call, such as the destructor's after stop(), finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

std::vector<std::byte> SineFeed::packet(double frequency, float amplitude, std::uint64_t first, std::uint32_t count) {
    std::vector<std::byte> bytes(std::size_t{count} * 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Wrapping each second keeps the sine's argument small; a whole-number frequency completes
        // whole cycles there, so the wave joins up.
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>((first + i) % 48000) / 48000.0;
        const float value = amplitude * static_cast<float>(std::sin(phase));
        const float pair[2] = {value, value};
        std::memcpy(bytes.data() + std::size_t{i} * 8, pair, 8);
    }
    return bytes;
}

void SineFeed::run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (!stopping_.load() && sent < totalFrames_) {
        // Frames due by now plus the lead: what the app's feed would have handed over.
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start + lead_).count();
        // With a 100 ms lead, 4800 frames are due at the start, so ten packets go out in a burst.
        const auto due = std::min(static_cast<std::uint64_t>(elapsed * 48000.0), totalFrames_);
        while (sent + packetFrames <= due && !stopping_.load()) {
            const auto bytes = packet(frequency_, amplitude_, sent, packetFrames);
            // A failed send ends the feed, leaving framesSent() at the last success.
            if (!client_.sendAudioPacket(bytes, 0, packetFrames, 0, sent / packetFrames)) return;
            sent += packetFrames;
            sent_.store(sent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // pacing a real-time feed
    }
}

} // namespace velmora::test
