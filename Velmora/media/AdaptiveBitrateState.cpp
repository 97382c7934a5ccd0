/*
 * Moves a video bitrate between a floor and a ceiling according to the sender's statistics. make()
 * sets the bounds and starts at a rate within them; each tick() then judges the link congested,
 * clean or in between. The waits count calls, not time, so tick() has to be called at a steady
 * pace.
 */
#include "Velmora/media/AdaptiveBitrateState.h"

#include <algorithm>

namespace velmora {

std::optional<AdaptiveBitrateState> AdaptiveBitrateState::make(const SRTConfig& config)
{
    AdaptiveBitrateState s;
    if (config.adaptiveBitrate) {
        const std::int64_t cap = config.width <= 1280 ? 2'000'000 : config.width < 3840 ? 4'000'000 : 8'000'000;
        // At width 1920 the cap is 4,000,000: a bitrate of 6,000,000 can fall to 4,000,000, while
        // 3,000,000 is both floor and ceiling and never moves.
        s.floorBitrate = std::max<std::int64_t>(std::min(config.bitrate, cap), 1);
        s.ceilingBitrate = config.bitrate < 1 ? s.floorBitrate : config.bitrate;
        s.currentBitrate = s.ceilingBitrate;
        return s;
    }
    if (config.qualityPreset == StreamingQualityPreset::mobile) {
        s.floorBitrate = 500'000;
        s.ceilingBitrate = 3'000'000;
        s.currentBitrate = 1'000'000;
        return s;
    }
    return std::nullopt;
}

std::optional<AdaptiveBitrateState::Step> AdaptiveBitrateState::tick(const std::optional<SRTSenderStats>& stats)
{
    const SRTSenderStats st = stats.value_or(SRTSenderStats{});
    if (stats && st.rtt >= 1) baselineRTT = baselineRTT == 0 ? st.rtt : std::min(baselineRTT, st.rtt);

    const bool retransmitRatioOK =
        st.packetsSent < 1 || static_cast<double>(st.retransmissions) / static_cast<double>(st.packetsSent) <= 0.03;
    // A baseline of 40 ms allows 250 ms, one of 200 ms allows 400 ms.
    const bool rttOK = baselineRTT < 1 || st.rtt <= std::max(2 * baselineRTT, 250);
    const bool congested = !(stats && st.dropped < 1 && st.bufferedMilliseconds <= 200 && retransmitRatioOK && rttOK);

    // Counted down before the decision: a downCooldown of 2 lets lasting congestion cut the rate
    // on every second tick.
    if (downCooldown > 0) --downCooldown;
    if (upHold > 0) --upHold;

    const std::int64_t before = currentBitrate;
    if (congested) {
        goodTicks = 0;
        upHold = 6;
        if (downCooldown == 0) {
            currentBitrate = std::max(static_cast<std::int64_t>(static_cast<double>(currentBitrate) * 0.7), floorBitrate);
            downCooldown = 2;
        }
    } else if (st.packetsSent < 1 || st.bufferedMilliseconds > 79 || st.retransmissions > 0) {
        // Neither congested nor clean: the rate holds and the clean streak restarts, but upHold
        // keeps running down.
        goodTicks = 0;
    } else {
        ++goodTicks;
        if (upHold == 0 && goodTicks >= 2) {
            const std::int64_t step = currentBitrate < 500'000 ? 125'000 : currentBitrate / 4;
            currentBitrate = std::min(currentBitrate + step, ceilingBitrate);
            goodTicks = 0;
        }
    }
    if (currentBitrate == before) return std::nullopt;
    const int rtt = stats ? st.rtt : -1;
    const int buffered = stats ? st.bufferedMilliseconds : -1;
    return Step{currentBitrate, "[Auto] video=" + std::to_string(currentBitrate) + " rtt=" + std::to_string(rtt) +
                                    " bufferMs=" + std::to_string(buffered) +
                                    " retransmits=" + std::to_string(st.retransmissions)};
}

} // namespace velmora
