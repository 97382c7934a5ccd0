// A camera or microphone as the capture layer sees it: the stand-in for AVCaptureDevice.
//
// A device is described once by its provider (unique id, name, type, position, formats,
// controls) and carries its own configuration (active format, frame duration, torch and
// focus), changed only between lockForConfiguration() and unlockForConfiguration(). The
// provider's Controls apply torch and focus to the real device; a session that streams the
// device is told when the active format or frame duration changed, so it can renegotiate.
// Thread-safe: configuration is read by the session thread and written by its owner.
#pragma once

#include "base/Error.h"
#include "mediatypes/MediaTime.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

enum class CaptureMediaType { video, audio };
enum class CaptureDevicePosition { unspecified = 0, back = 1, front = 2 };
enum class CaptureDeviceType { builtInWideAngleCamera, externalCamera, deskViewCamera, continuityCamera, microphone, other };
enum class FocusMode { locked, autoFocus, continuousAutoFocus };
enum class TorchMode { off, on };

/// One frame-rate range of a format. A range whose rates differ by less than 0.01 is fixed.
struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    MediaTime minFrameDuration; // 1 / maxFrameRate
    MediaTime maxFrameDuration; // 1 / minFrameRate

    /// A range from two rates, with exact durations for whole and 1000/1001 rates.
    static FrameRateRange make(double minRate, double maxRate);
    bool operator==(const FrameRateRange&) const = default;
};

/// One format a camera offers: a picture size, the device's own pixel layout and its rates.
struct CaptureDeviceFormat {
    int width = 0;
    int height = 0;
    std::string nativePixelFormat; // the device's layout name ("NV12", "YUY2"), informational
    std::vector<FrameRateRange> videoSupportedFrameRateRanges;
    bool operator==(const CaptureDeviceFormat&) const = default;
};

class CaptureDevice;
using CaptureDeviceRef = std::shared_ptr<CaptureDevice>;

class CaptureDevice {
public:
    /// What the provider learned about the device.
    struct Description {
        std::string uniqueID;      // stable across runs (the PipeWire node name)
        std::string localizedName; // shown to the user
        CaptureMediaType mediaType = CaptureMediaType::video;
        CaptureDeviceType deviceType = CaptureDeviceType::other;
        CaptureDevicePosition position = CaptureDevicePosition::unspecified;
        std::vector<CaptureDeviceFormat> formats;
        bool hasFlash = false;
        bool hasTorch = false;
        bool focusPointOfInterestSupported = false;
        std::vector<FocusMode> focusModes;
    };

    /// The device's real controls, supplied by the provider.
    class Controls {
    public:
        virtual ~Controls() = default;
        /// Fails when the device cannot be configured now (gone, busy).
        virtual Result<void> lockForConfiguration() { return {}; }
        virtual void setTorchMode(TorchMode) {}
        virtual void setFocus(FocusMode, double /*x*/, double /*y*/) {}
    };

    explicit CaptureDevice(Description description, std::shared_ptr<Controls> controls = {});

    const std::string& uniqueID() const { return d_.uniqueID; }
    const std::string& localizedName() const { return d_.localizedName; }
    CaptureMediaType mediaType() const { return d_.mediaType; }
    CaptureDeviceType deviceType() const { return d_.deviceType; }
    CaptureDevicePosition position() const { return d_.position; }
    const std::vector<CaptureDeviceFormat>& formats() const { return d_.formats; }
    bool hasFlash() const { return d_.hasFlash; }
    bool hasTorch() const { return d_.hasTorch; }
    bool isFocusPointOfInterestSupported() const { return d_.focusPointOfInterestSupported; }
    bool isFocusModeSupported(FocusMode mode) const;

    Result<void> lockForConfiguration();
    /// Ends a configuration; tells the observer when format or frame duration changed.
    void unlockForConfiguration();

    std::optional<CaptureDeviceFormat> activeFormat() const;
    void setActiveFormat(const CaptureDeviceFormat& format);
    MediaTime activeVideoMinFrameDuration() const;
    MediaTime activeVideoMaxFrameDuration() const;
    void setActiveVideoMinFrameDuration(MediaTime d);
    void setActiveVideoMaxFrameDuration(MediaTime d);
    /// Pictures are delivered as sRGB/BT.709 SDR (the only colour space offered).
    void setActiveColorSpaceSRGB();
    TorchMode torchMode() const;
    bool isTorchActive() const { return torchMode() == TorchMode::on; }
    void setTorchMode(TorchMode mode);
    void setFocusPointOfInterest(double x, double y);
    void setFocusMode(FocusMode mode);
    std::optional<FocusMode> focusMode() const;
    std::pair<double, double> focusPointOfInterest() const;

    /// The session streaming this device listens here; called on the unlocking thread.
    void setConfigurationObserver(std::function<void()> observer);

private:
    Description d_;
    std::shared_ptr<Controls> controls_;
    // Guards every member below.
    mutable std::mutex mutex_;
    std::optional<CaptureDeviceFormat> activeFormat_;
    MediaTime minFrameDuration_;
    MediaTime maxFrameDuration_;
    TorchMode torch_ = TorchMode::off;
    std::optional<FocusMode> focusMode_;
    std::pair<double, double> focusPoint_{0.5, 0.5};
    bool streamConfigChanged_ = false;
    std::function<void()> observer_;
};

} // namespace velmora
