/*
 * These tests feed AdaptiveBitrateState one set of sender statistics per tick and check the
 * bitrate it asks for. make() turns a config into a floor, a ceiling and a current rate, or into
 * nothing when the rate is not to adapt. Each tick() then may return a step, and the state carries
 * its counters from tick to tick, so the order of a script matters. Most tests start from mobile()
 * and use run() to compare a whole script with its expected rates.
 */
#include "Velmora/media/AdaptiveBitrateState.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

// Gives a state that starts at 1,000,000 with a floor of 500,000 and a ceiling of 3,000,000, as
// the mobile row in Bounds shows. The expected rates in the other tests are worked out from these
// numbers.
SRTConfig mobile()
{
    SRTConfig c;
    c.qualityPreset = StreamingQualityPreset::mobile;
    c.width = 1280;
    c.height = 720;
    c.bitrate = 9'999; // ignored without the adaptive flag
    return c;
}

// Packets sent, a shallow buffer and no retransmissions make a tick that counts towards a rise.
// congestedByDrop() differs by a single dropped packet, which is enough to count as congestion.
SRTSenderStats clean() { return {.rtt = 40, .packetLoss = 0, .retransmissions = 0, .packetsSent = 100, .dropped = 0, .bufferedMilliseconds = 10, .bytesSent = 0}; }
SRTSenderStats congestedByDrop() { auto s = clean(); s.dropped = 1; return s; }

// Runs a script of ticks and returns the bitrate after each (0 = unchanged).
std::vector<std::int64_t> run(AdaptiveBitrateState& s, const std::vector<std::optional<SRTSenderStats>>& ticks)
{
    std::vector<std::int64_t> out;
    for (const auto& t : ticks) {
        const auto step = s.tick(t);
        out.push_back(step ? step->bitrate : 0);
    }
    return out;
}

// An expected nullopt means make() must refuse the config. A bitrate of 1,000,000 at width 1280
// makes all three values equal, leaving no room to move, and a bitrate of 0 gives 1 for each, so
// the rate does not reach zero.
TEST(AdaptiveBitrate, Bounds)
{
    struct Case {
        bool flag;
        StreamingQualityPreset preset;
        int width;
        std::int64_t bitrate;
        std::optional<std::array<std::int64_t, 3>> expected; // floor, ceiling, current
    } cases[] = {
        {true, StreamingQualityPreset::wifi, 1920, 8'000'000, std::array<std::int64_t, 3>{4'000'000, 8'000'000, 8'000'000}},
        {true, StreamingQualityPreset::wifi, 1280, 1'000'000, std::array<std::int64_t, 3>{1'000'000, 1'000'000, 1'000'000}},
        {true, StreamingQualityPreset::studio, 3840, 15'000'000, std::array<std::int64_t, 3>{8'000'000, 15'000'000, 15'000'000}},
        {true, StreamingQualityPreset::wifi, 1920, 0, std::array<std::int64_t, 3>{1, 1, 1}},
        {false, StreamingQualityPreset::mobile, 1280, 123, std::array<std::int64_t, 3>{500'000, 3'000'000, 1'000'000}},
        {false, StreamingQualityPreset::wifi, 1920, 8'000'000, std::nullopt},
        {false, StreamingQualityPreset::studio, 3840, 15'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SRTConfig cfg;
        cfg.adaptiveBitrate = c.flag;
        cfg.qualityPreset = c.preset;
        cfg.width = c.width;
        cfg.bitrate = c.bitrate;
        const auto s = AdaptiveBitrateState::make(cfg);
        // Stops the test on a mismatch, so c.expected is known to hold a value wherever it is
        // dereferenced below.
        ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.width << " " << c.bitrate;
        if (!s) continue;
        EXPECT_EQ(s->floorBitrate, (*c.expected)[0]);
        EXPECT_EQ(s->ceilingBitrate, (*c.expected)[1]);
        EXPECT_EQ(s->currentBitrate, (*c.expected)[2]);
    }
}

TEST(AdaptiveBitrate, CleanLinkRisesEverySecondTickUpToTheCeiling)
{
    auto s = *AdaptiveBitrateState::make(mobile());
    const auto steps = run(s, std::vector<std::optional<SRTSenderStats>>(12, clean()));
    // Each rise multiplies by 1.25 and drops the fraction: 1,953,125 becomes 2,441,406. The next
    // would be 3,051,757 and is cut to the ceiling of 3,000,000, after which clean ticks return no
    // step.
    const std::vector<std::int64_t> expected{0, 1'250'000, 0, 1'562'500, 0, 1'953'125, 0, 2'441'406, 0, 3'000'000, 0, 0};
    EXPECT_EQ(steps, expected);
}

TEST(AdaptiveBitrate, CongestionStepsDownWithCooldownThenHoldsSixTicks)
{
    auto s = *AdaptiveBitrateState::make(mobile());
    // Starts at the ceiling to leave room for two full cuts of 30 % above the floor.
    s.currentBitrate = 3'000'000;
    const auto c = std::optional<SRTSenderStats>(congestedByDrop());
    const auto ok = std::optional<SRTSenderStats>(clean());
    const auto steps = run(s, {c, c, c, ok, ok, ok, ok, ok, ok, ok, ok});
    // 3,000,000 -> 2,100,000 at once; cool-down; 1,470,000; then clean: hold 6 ticks from the
    // last congestion, first rise at the sixth clean tick, next at the eighth.
    const std::vector<std::int64_t> expected{2'100'000, 0, 1'470'000, 0, 0, 0, 0, 0, 1'837'500, 0, 2'296'875};
    EXPECT_EQ(steps, expected);
}

TEST(AdaptiveBitrate, NeverBelowTheFloorAndMissingStatsAreCongestion)
{
    auto s = *AdaptiveBitrateState::make(mobile());
    // Twenty ticks are more than enough: 1,000,000 falls to 700,000, and the next cut would give
    // 490,000, which the floor raises to 500,000.
    std::vector<std::optional<SRTSenderStats>> ticks(20, std::nullopt);
    run(s, ticks);
    EXPECT_EQ(s.currentBitrate, 500'000);
    const auto step = AdaptiveBitrateState::make(mobile())->tick(std::nullopt);
    ASSERT_TRUE(step);
    // A fresh state cuts on its very first tick, 1,000,000 to 700,000. With no statistics, the log
    // line gives -1 for the round trip and the buffer.
    EXPECT_EQ(step->logLine, "[Auto] video=700000 rtt=-1 bufferMs=-1 retransmits=0");
}

TEST(AdaptiveBitrate, TickClassification)
{
    struct Case {
        const char* name;
        SRTSenderStats stats;
        int baseline;
        bool congested;
    } cases[] = {
        {"rtt 260 over baseline 100 (above 250)", {.rtt = 260, .packetsSent = 10}, 100, true},
        {"rtt 190 with baseline 100", {.rtt = 190, .packetsSent = 10}, 100, false},
        {"buffer 201 ms", {.rtt = 40, .packetsSent = 10, .bufferedMilliseconds = 201}, 0, true},
        {"retransmit ratio 4 %", {.rtt = 40, .retransmissions = 4, .packetsSent = 100}, 0, true},
        {"retransmit ratio 3 %", {.rtt = 40, .retransmissions = 3, .packetsSent = 100}, 0, false},
        {"idle second", {.rtt = 40, .packetsSent = 0}, 0, false},
    };
    for (const auto& c : cases) {
        auto s = *AdaptiveBitrateState::make(mobile());
        s.baselineRTT = c.baseline;
        s.goodTicks = 1; // a clean tick now would step up
        const auto step = s.tick(c.stats);
        // Congestion sets upHold to 6, so the field shows how the tick was classed even when no
        // step comes back.
        EXPECT_EQ(s.upHold == 6, c.congested) << c.name;
        if (!c.congested) {
            // Not congested: only a clean tick (packets sent, shallow buffer, no retransmits) rises.
            const bool clean = c.stats.packetsSent >= 1 && c.stats.bufferedMilliseconds <= 79 && c.stats.retransmissions == 0;
            EXPECT_EQ(step.has_value(), clean) << c.name;
            if (!clean) {
                // A tick can be neither congested nor clean. With 3 % retransmissions the rate is
                // not cut, but the count of good ticks starts again from 0, so a rise needs a new
                // run of clean ticks.
                EXPECT_EQ(s.goodTicks, 0) << c.name;
            }
        }
    }
}

TEST(AdaptiveBitrate, FlagWithBitrateAtTheCapNeverChanges)
{
    SRTConfig cfg;
    cfg.adaptiveBitrate = true;
    cfg.width = 1280;
    cfg.bitrate = 1'000'000;
    auto s = *AdaptiveBitrateState::make(cfg);
    std::vector<std::optional<SRTSenderStats>> ticks;
    // Ticks 0, 3, 6 and 9 report a drop and the six others are clean. A drop would normally cut
    // the rate, yet no tick may return a step here.
    for (int i = 0; i < 10; ++i) ticks.push_back(i % 3 ? std::optional(clean()) : std::optional(congestedByDrop()));
    EXPECT_EQ(run(s, ticks), std::vector<std::int64_t>(10, 0));
}

} // namespace
} // namespace velmora
