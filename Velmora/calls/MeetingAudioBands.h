// The spectrum analyser behind the call wave: 18 bins of a Blackman-windowed 256-point DFT,
// computed directly, smoothed over time and folded into 35 bars symmetric about the middle.
#pragma once

#include <array>
#include <span>

namespace velmora {

class MeetingAudioBands {
public:
    static constexpr int windowSize = 256;
    static constexpr int binCount = 54;
    static constexpr int barCount = 35;

    /// Analyses the last 256 of `samples`; fewer than 256 give 35 zeros and change nothing.
    /// Values are 0 to 1.
    std::array<float, barCount> analyze(std::span<const double> samples);

    /// Smoothed magnitude per bin; only bins 2, 5, 8, ..., 53 are ever written.
    const std::array<double, binCount>& smoothed() const { return smoothed_; }

private:
    std::array<double, binCount> smoothed_{};
};

} // namespace velmora
