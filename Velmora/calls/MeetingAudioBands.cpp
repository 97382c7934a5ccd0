/*
 * Turns the newest 256 samples into 35 bar heights by evaluating a few DFT bins directly,
 * smoothing them across calls in smoothed_ and lifting quiet bars to a dome set by loudness.
 */
#include "Velmora/calls/MeetingAudioBands.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora {

std::array<float, MeetingAudioBands::barCount> MeetingAudioBands::analyze(std::span<const double> input)
{
    std::array<float, barCount> out{};
    if (input.size() < windowSize)
        return out;
    const std::span<const double> samples = input.last(windowSize);

    double energy = 0;
    for (double s : samples)
        energy += s * s;

    std::array<double, binCount> level{};
    constexpr double twoPi = 2 * std::numbers::pi;
    for (int k = 2; k < binCount; k += 3) {
        double re = 0;
        double im = 0;
        for (int n = 0; n < windowSize; ++n) {
            const double x = twoPi * n / windowSize;
            const double w = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
            const double v = samples[static_cast<std::size_t>(n)] * w;
            re += v * std::cos(k * x);
            im -= v * std::sin(k * x);
        }
        const double magnitude = std::hypot(re, im) / windowSize;
        double& entry = smoothed_[static_cast<std::size_t>(k)];
        entry = 0.35 * magnitude + 0.65 * entry;
        const double dB = 20 * std::log10(std::max(entry, 1e-12));
        // Maps -100 dB to 0 and -30 dB to 1 in steps of 1/255: -65 dB gives 127.5, floored to 127,
        // about 0.498.
        level[static_cast<std::size_t>(k)] = std::floor(std::clamp((dB + 100) * 255 / 70, 0.0, 255.0)) / 255;
    }

    const double floorLevel = std::min(2 * std::sqrt(std::sqrt(energy / windowSize)), 1.0);
    for (int j = 0; j < barCount; ++j) {
        // Bar 17 reads bin 2, bars 0 and 34 read bin 53; the dome below peaks at bar 17, where the
        // sine is 1.
        const int d = std::abs(j - 17);
        const double dome = floorLevel * std::sin((j + 1) * std::numbers::pi / 36);
        out[static_cast<std::size_t>(j)] =
            static_cast<float>(std::max(level[static_cast<std::size_t>(3 * d + 2)], dome));
    }
    return out;
}

} // namespace velmora
