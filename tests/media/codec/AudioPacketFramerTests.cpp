#include "Velmora/media/codec/AudioPacketFramer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

// 10 ms chunks at 48 kHz stereo (900 ticks of 90 kHz); the re-anchoring threshold is
// 40 ms, 3600 ticks.
constexpr int chunkFrames = 480;

struct Input {
    std::int64_t pts; // 90 kHz
    int frames;
};

std::vector<std::int64_t> packetTimes(const std::vector<Input>& timeline)
{
    AudioPacketFramer framer(chunkFrames, 2, 48000.0);
    std::vector<std::int64_t> times;
    for (const Input& in : timeline) {
        TransportAudioFrame frame;
        frame.pcmData.assign(std::size_t(in.frames) * 4, 0);
        frame.sampleCount = in.frames;
        frame.presentationTime = MediaTime(in.pts, 90000);
        framer.append(
            frame, [](const std::int16_t*) { return std::optional(std::vector<std::uint8_t>{1}); },
            [&](AudioEncoderPacket packet) { times.push_back(packet.pts); });
    }
    return times;
}

// Frames of 600 samples (12.5 ms, 1125 ticks) leave part of a chunk buffered between calls,
// so a frame's own time meets a count already under way.
TEST(AudioPacketFramer, PacketTimesFollowTheCountUntilTheSourceJumps)
{
    struct Case {
        std::string name;
        std::vector<Input> timeline;
        std::vector<std::int64_t> expected;
    };
    const std::vector<std::int64_t> steady = {0, 900, 1800, 2700, 3600};
    const std::vector<Case> cases = {
        {"steady", {{0, 600}, {1125, 600}, {2250, 600}, {3375, 600}}, steady},
        {"jitter within 40 ms is the count's",
         {{0, 600}, {1125 + 3000, 600}, {2250 - 3000, 600}, {3375 + 3500, 600}},
         steady},
        // 0.3 s of sound missing: the 240 samples held lead into the late frame.
        {"forward jump with part of a chunk buffered",
         {{0, 600}, {1125, 600}, {2250 + 27000, 600}, {3375 + 27000, 600}},
         {0, 900, 28800, 29700, 30600}},
        {"forward jump into an empty buffer",
         {{0, 600}, {1125, 600}, {2250, 600}, {3375, 600}, {4500 + 27000, 600}},
         {0, 900, 1800, 2700, 3600, 31500}},
        // Sound already stamped is not stamped over: the count goes on.
        {"step back with part of a chunk buffered",
         {{0, 600}, {1125, 600}, {2250 - 27000, 600}, {3375 - 27000, 600}},
         steady},
        {"small step back into an empty buffer",
         {{0, 600}, {1125, 600}, {2250, 600}, {3375, 600}, {4500 - 1800, 600}},
         {0, 900, 1800, 2700, 3600, 4500}},
        // No chunk complete before the jump: the first chunk, mostly earlier sound, is
        // stamped so that it runs without a gap into the late frame.
        {"jump before the first chunk is complete",
         {{0, 200}, {375, 200}, {750 + 27000, 200}, {1125 + 27000, 200}, {1500 + 27000, 200}},
         {27000, 27900}},
    };
    for (const Case& c : cases) {
        const auto times = packetTimes(c.timeline);
        EXPECT_EQ(times, c.expected) << c.name;
        for (std::size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i], times[i - 1]) << c.name << ": packet " << i;
    }
}

// A chunk the codec turns down still uses its slot, before and after a re-anchoring.
TEST(AudioPacketFramer, AChunkWithoutPacketKeepsItsSlot)
{
    AudioPacketFramer framer(chunkFrames, 2, 48000.0);
    std::vector<std::int64_t> times;
    int chunks = 0;
    const auto encode = [&](const std::int16_t*) -> std::optional<std::vector<std::uint8_t>> {
        if (chunks++ % 2 == 1) return std::nullopt;
        return std::vector<std::uint8_t>{1};
    };
    for (const std::int64_t pts : {0, 1800, 3600 + 27000, 5400 + 27000}) {
        TransportAudioFrame frame;
        frame.pcmData.assign(std::size_t(2 * chunkFrames) * 4, 0);
        frame.sampleCount = 2 * chunkFrames;
        frame.presentationTime = MediaTime(pts, 90000);
        framer.append(frame, encode, [&](AudioEncoderPacket packet) { times.push_back(packet.pts); });
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1800, 30600, 32400}));
}

// A packet takes the time of the first sample it decodes to: `codecDelay` samples before the
// chunk that gave it, on the times of the chunks that sound came from. Two chunks at 0, then
// the source jumps 0.3 s: sound from before the jump keeps its own times, and the units a
// drain gives at the end carry the last chunks'.
TEST(AudioPacketFramer, PacketsTakeTheTimeOfTheSoundTheyCarry)
{
    struct Case {
        std::string name;
        int codecDelay;
        int heldChunks;  // the codec gives no packet for its first chunks
        int drainedUnits; // and this many at the end
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"no delay", 0, 0, 0, {0, 900, 28800, 29700}},
        // A chunk held back and a chunk of priming: the first packet is all priming.
        {"held chunk and priming", 2 * chunkFrames, 1, 2, {-900, 0, 900, 28800, 29700}},
        // 312 frames (585 ticks) of lookahead: each packet opens with the previous chunk's
        // last 312 frames, so the one across the jump begins before it.
        {"lookahead", 312, 0, 1, {-585, 315, 1215, 29115, 30015}},
    };
    for (const Case& c : cases) {
        AudioPacketFramer framer(chunkFrames, 2, 48000.0, c.codecDelay);
        std::vector<std::int64_t> times;
        int chunks = 0;
        const auto encode = [&](const std::int16_t*) -> std::optional<std::vector<std::uint8_t>> {
            if (chunks++ < c.heldChunks) return std::nullopt;
            return std::vector<std::uint8_t>{1};
        };
        const auto deliver = [&](AudioEncoderPacket packet) { times.push_back(packet.pts); };
        for (const std::int64_t pts : {0, 1800 + 27000}) {
            TransportAudioFrame frame;
            frame.pcmData.assign(std::size_t(2 * chunkFrames) * 4, 0);
            frame.sampleCount = 2 * chunkFrames;
            frame.presentationTime = MediaTime(pts, 90000);
            framer.append(frame, encode, deliver);
        }
        framer.finish(
            encode,
            [&] { return std::vector<std::optional<std::vector<std::uint8_t>>>(std::size_t(c.drainedUnits),
                                                                                  std::vector<std::uint8_t>{1}); },
            deliver);
        EXPECT_EQ(times, c.expected) << c.name;
    }
}

} // namespace
} // namespace velmora
