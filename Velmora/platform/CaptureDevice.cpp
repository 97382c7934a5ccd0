/*
 * Keeps a device's configuration under one mutex and passes torch and focus on to its Controls.
 * The setters of format and frame duration only mark the stream configuration as changed;
 * unlockForConfiguration() turns however many changes were made into one observer call. Controls
 * and the observer are called with the mutex released, so they can read the device back.
 */
#include "Velmora/platform/CaptureDevice.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// 1 / rate as an exact media time: whole rates as 1/rate, NTSC-style rates as 1001/(rate*1001).
MediaTime durationOf(double rate)
{
    if (rate <= 0) return MediaTime::invalid();
    double whole = std::round(rate);
    if (std::fabs(rate - whole) < 1e-6) return {1, static_cast<std::int32_t>(whole)};
    // 29.97 scales to 29.99997 and rounds to 30; 30000/1001 is within 1e-3 of it, giving
    // 1001/30000. 12.5 matches neither test and becomes 1000/12500.
    double ntsc = std::round(rate * 1.001);
    if (std::fabs(rate - ntsc * 1000.0 / 1001.0) < 1e-3) return {1001, static_cast<std::int32_t>(ntsc * 1000)};
    return {1000, static_cast<std::int32_t>(std::llround(rate * 1000))};
}

} // namespace

FrameRateRange FrameRateRange::make(double minRate, double maxRate)
{
    return {minRate, maxRate, durationOf(maxRate), durationOf(minRate)};
}

CaptureDevice::CaptureDevice(Description description, std::shared_ptr<Controls> controls)
    : d_(std::move(description)), controls_(controls ? std::move(controls) : std::make_shared<Controls>())
{
    // The first format and its first range set the start: both limits take that range's shortest
    // frame, so the rate is fixed at its fastest. A device without formats has no active format.
    if (!d_.formats.empty()) {
        activeFormat_ = d_.formats.front();
        if (!activeFormat_->videoSupportedFrameRateRanges.empty()) {
            minFrameDuration_ = activeFormat_->videoSupportedFrameRateRanges.front().minFrameDuration;
            maxFrameDuration_ = minFrameDuration_;
        }
    }
}

bool CaptureDevice::isFocusModeSupported(FocusMode mode) const
{
    return std::find(d_.focusModes.begin(), d_.focusModes.end(), mode) != d_.focusModes.end();
}

Result<void> CaptureDevice::lockForConfiguration() { return controls_->lockForConfiguration(); }

void CaptureDevice::unlockForConfiguration()
{
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        // Taking the observer and clearing the flag under one lock means a second unlock without
        // new changes tells nobody.
        if (streamConfigChanged_) notify = observer_;
        streamConfigChanged_ = false;
    }
    if (notify) notify();
}

std::optional<CaptureDeviceFormat> CaptureDevice::activeFormat() const
{
    std::lock_guard lock(mutex_);
    return activeFormat_;
}

void CaptureDevice::setActiveFormat(const CaptureDeviceFormat& format)
{
    std::lock_guard lock(mutex_);
    // Setting an equal format causes no renegotiation. A different one leaves both frame durations
    // as they were, so the caller sets those separately.
    if (activeFormat_ == format) return;
    activeFormat_ = format;
    streamConfigChanged_ = true;
}

MediaTime CaptureDevice::activeVideoMinFrameDuration() const
{
    std::lock_guard lock(mutex_);
    return minFrameDuration_;
}

MediaTime CaptureDevice::activeVideoMaxFrameDuration() const
{
    std::lock_guard lock(mutex_);
    return maxFrameDuration_;
}

void CaptureDevice::setActiveVideoMinFrameDuration(MediaTime d)
{
    std::lock_guard lock(mutex_);
    // Validity is compared too, so going between a valid and an invalid time counts as a change
    // whatever operator== makes of them.
    if (minFrameDuration_ == d && minFrameDuration_.isValid() == d.isValid()) return;
    minFrameDuration_ = d;
    streamConfigChanged_ = true;
}

void CaptureDevice::setActiveVideoMaxFrameDuration(MediaTime d)
{
    std::lock_guard lock(mutex_);
    if (maxFrameDuration_ == d && maxFrameDuration_.isValid() == d.isValid()) return;
    maxFrameDuration_ = d;
    streamConfigChanged_ = true;
}

void CaptureDevice::setActiveColorSpaceSRGB() {}

TorchMode CaptureDevice::torchMode() const
{
    std::lock_guard lock(mutex_);
    return torch_;
}

void CaptureDevice::setTorchMode(TorchMode mode)
{
    {
        std::lock_guard lock(mutex_);
        torch_ = mode;
    }
    controls_->setTorchMode(mode);
}

void CaptureDevice::setFocusPointOfInterest(double x, double y)
{
    std::lock_guard lock(mutex_);
    // Only stored here; the point reaches the device with the next setFocusMode().
    focusPoint_ = {x, y};
}

void CaptureDevice::setFocusMode(FocusMode mode)
{
    std::pair<double, double> point;
    {
        std::lock_guard lock(mutex_);
        focusMode_ = mode;
        point = focusPoint_;
    }
    controls_->setFocus(mode, point.first, point.second);
}

std::optional<FocusMode> CaptureDevice::focusMode() const
{
    std::lock_guard lock(mutex_);
    return focusMode_;
}

std::pair<double, double> CaptureDevice::focusPointOfInterest() const
{
    std::lock_guard lock(mutex_);
    return focusPoint_;
}

void CaptureDevice::setConfigurationObserver(std::function<void()> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace velmora
