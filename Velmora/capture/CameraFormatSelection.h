// Which camera format and frame-rate range serve a requested size and rate, and the frame
// duration that locks a camera to one rate. Pure functions over a device's format list.
#pragma once

#include "Velmora/capture/CaptureProfile.h"
#include "Velmora/platform/CaptureDevice.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

/// The verdict on one format for one request.
struct FormatSelection {
    CaptureDeviceFormat format;
    CaptureProfile profile; // the format's size; 60 when actualFPS >= 50, else 30
    FrameRateRange selectedRange;
    double actualFPS = 0;
    bool supportsTargetFPS = false;
    double fpsDelta = 0;
    double maxFPS = 0;
};

namespace formatselection {

/// A range is fixed when its rates differ by less than 0.01.
bool isFixed(const FrameRateRange& range);
/// The nominal rate of a locked rate: 60 from 50 up, else 30.
int nominalFPS(double lockedRate);
std::optional<FormatSelection> evaluateFormat(const CaptureDeviceFormat& format, bool hlg, double targetFPS);
bool formatPrecedes(const FormatSelection& a, const FormatSelection& b, std::int32_t width, std::int32_t height);
/// The best format of `formats` for width x height at fps, or none.
std::optional<FormatSelection> selectFormat(const std::vector<CaptureDeviceFormat>& formats, std::int32_t width,
                                            std::int32_t height, int fps, bool hlg);
/// The duration that runs a camera at `rate` within `range`: the range's own minimum
/// duration when fixed, else 1000 / (clamped rate x 1000, rounded, at least 1) seconds.
MediaTime lockDuration(const FrameRateRange& range, double rate);

} // namespace formatselection
} // namespace velmora
