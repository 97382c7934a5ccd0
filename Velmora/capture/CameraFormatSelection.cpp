/*
 * Picks the camera format and frame-rate range that best serve a requested size and rate. Each
 * format is first reduced to a verdict holding its best range and the rate it would reach; the
 * verdicts are then filtered by rate, ordered mainly by size, and the front one is taken. The
 * winner's range and rate are what lockDuration turns into a frame duration.
 */
#include "Velmora/capture/CameraFormatSelection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmora::formatselection {
namespace {

bool containsRate(const FrameRateRange& r, double t) { return r.minFrameRate <= t && t <= r.maxFrameRate; }

double distance(const FrameRateRange& r, double t)
{
    return std::min(std::fabs(r.minFrameRate - t), std::fabs(r.maxFrameRate - t));
}

} // namespace

bool isFixed(const FrameRateRange& range) { return std::fabs(range.maxFrameRate - range.minFrameRate) < 0.01; }

int nominalFPS(double lockedRate) { return lockedRate >= 50 ? 60 : 30; }

std::optional<FormatSelection> evaluateFormat(const CaptureDeviceFormat& format, bool hlg, double t)
{
    if (hlg) return std::nullopt; // HLG capture from a camera is not offered
    if (format.width < 1 || format.height < 1) return std::nullopt;
    const auto& ranges = format.videoSupportedFrameRateRanges;
    if (ranges.empty()) return std::nullopt;
    FrameRateRange best = ranges.front();
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const auto& r = ranges[i];
        // A range holding the target beats one that does not; otherwise the nearer edge wins, then
        // the higher maximum. For a target of 30, the ranges 1-30 and 30-60 both hold it at
        // distance 0, so 30-60 is kept.
        bool rIn = containsRate(r, t);
        bool bIn = containsRate(best, t);
        if (rIn != bIn) {
            if (rIn) best = r;
            continue;
        }
        double dr = distance(r, t);
        double db = distance(best, t);
        if (dr < db || (dr == db && r.maxFrameRate > best.maxFrameRate)) best = r;
    }
    FormatSelection s;
    s.format = format;
    s.selectedRange = best;
    s.actualFPS = isFixed(best) ? best.maxFrameRate : std::clamp(t, best.minFrameRate, best.maxFrameRate);
    s.profile = {format.width, format.height, nominalFPS(s.actualFPS)};
    s.supportsTargetFPS = containsRate(best, t);
    s.fpsDelta = std::fabs(s.actualFPS - t);
    s.maxFPS = 0;
    for (const auto& r : ranges) s.maxFPS = std::max(s.maxFPS, r.maxFrameRate);
    return s;
}

bool formatPrecedes(const FormatSelection& a, const FormatSelection& b, std::int32_t width, std::int32_t height)
{
    bool aExact = a.format.width == width && a.format.height == height;
    bool bExact = b.format.width == width && b.format.height == height;
    if (aExact != bExact) return aExact;
    // Size distance adds both sides: for 1280x720, 640x480 is 640 + 240 = 880 away and 1920x1080
    // is 640 + 360 = 1000 away, so the smaller one comes first.
    long da = std::labs(long(a.format.width) - width) + std::labs(long(a.format.height) - height);
    long db = std::labs(long(b.format.width) - width) + std::labs(long(b.format.height) - height);
    if (da != db) return da < db;
    if (a.fpsDelta != b.fpsDelta) return a.fpsDelta < b.fpsDelta;
    if (a.maxFPS != b.maxFPS) return a.maxFPS > b.maxFPS;
    long areaA = long(a.format.width) * a.format.height;
    long areaB = long(b.format.width) * b.format.height;
    return areaA > areaB;
}

std::optional<FormatSelection> selectFormat(const std::vector<CaptureDeviceFormat>& formats, std::int32_t width,
                                            std::int32_t height, int fps, bool hlg)
{
    std::vector<FormatSelection> verdicts;
    for (const auto& format : formats) {
        if (auto v = evaluateFormat(format, hlg, fps)) verdicts.push_back(*v);
    }
    bool anySupports = std::any_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.supportsTargetFPS; });
    // Rate outranks size here: if 720p reaches 60 and 1080p stops at 30, a request for 1080p at 60
    // keeps only 720p. When no format holds the rate, all stay in and the order below decides.
    if (anySupports) {
        std::erase_if(verdicts, [](const auto& v) { return !v.supportsTargetFPS; });
    }
    if (verdicts.empty()) return std::nullopt;
    std::stable_sort(verdicts.begin(), verdicts.end(),
                     [&](const auto& a, const auto& b) { return formatPrecedes(a, b, width, height); });
    return verdicts.front();
}

MediaTime lockDuration(const FrameRateRange& range, double rate)
{
    if (isFixed(range)) return range.minFrameDuration;
    double clamped = std::clamp(rate, range.minFrameRate, range.maxFrameRate);
    // Thousandths keep fractional rates: 29.97 becomes 1000/29970 s. A rate below 0.0005 would
    // round to a zero timescale, hence the floor of 1.
    long long timescale = std::llround(clamped * 1000.0); // llround rounds halves away from zero
    if (timescale < 1) timescale = 1;
    return {1000, static_cast<std::int32_t>(timescale)};
}

} // namespace velmora::formatselection
