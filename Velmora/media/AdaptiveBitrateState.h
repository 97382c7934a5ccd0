// The adaptive bitrate loop's state and its once-a-second decision.
//
// Steps the video bitrate down by 30 % at once on congestion (then waits two ticks before
// the next step down), and up by a quarter (125 kbit/s at low rates) after two clean ticks,
// never within six ticks of the last congestion. Pure logic: the contribution owns the timer,
// reads the sender's statistics and applies the result to the encoder.
#pragma once

#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/srt/SRTSenderStats.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct AdaptiveBitrateState {
    std::int64_t currentBitrate = 0;
    std::int64_t floorBitrate = 0;
    std::int64_t ceilingBitrate = 0;
    int goodTicks = 0;
    int downCooldown = 0;
    int upHold = 0;
    int baselineRTT = 0; // ms; 0 until a positive round-trip time was seen

    /// The loop's starting state for a configuration, or none when the loop does not run
    /// (neither adaptive bitrate asked for nor the mobile preset).
    static std::optional<AdaptiveBitrateState> make(const SRTConfig& config);

    struct Step {
        std::int64_t bitrate; // the new bitrate to give the encoder
        std::string logLine;  // the "[Auto] ..." line
    };

    /// One tick with the sender's statistics of the past interval (none while the sender has
    /// none, which counts as congestion). Returns a step when the bitrate changed.
    std::optional<Step> tick(const std::optional<SRTSenderStats>& stats);
};

} // namespace velmora
