// The camera screen's handler slots on CameraAblyController: everything the controller needs
// from the local camera (its state for "camera:state", the capture session, the current
// camera, frame rate and output type) and every setter a remote command can reach. The
// camera screen fills them when it comes on screen and empties them when it goes away; each
// slot may be empty, and a caller skips the step of an empty one.
//
// A setter that can fail returns its error (none on success). The three that complete later
// (camera, position, microphone) take a completion called once, on the main thread.
//
// Threads: main thread only, like every handler.
#pragma once

#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/media/VideoOrientation.h"
#include "Velmora/platform/CaptureDevice.h"
#include "Velmora/capture/CameraOptions.h"
#include "base/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CaptureSession;

struct CameraControlHandlers {
    using Completion = std::function<void(std::optional<Error>)>;

    std::function<void(CameraOutputType)> onSetOutputType;
    std::function<void(CaptureDevicePosition, Completion)> onSetPosition;
    std::function<void(const std::string& cameraID, Completion)> onSetCameraDevice;
    std::function<std::optional<Error>(double)> onSetZoom;
    std::function<void(CameraFlashMode)> onSetFlash;
    std::function<std::optional<Error>(CameraLightMode)> onSetLight;
    std::function<void(const std::string& microphoneID, Completion)> onSetMicrophone;
    /// None is automatic.
    std::function<std::optional<Error>(std::optional<float>)> onSetISO;
    std::function<std::optional<Error>(float)> onSetExposureBias;
    std::function<std::optional<Error>(std::int32_t)> onSetFrameRate;
    /// Whether the camera can capture HDR at this size and rate; none without a camera.
    std::function<std::optional<bool>(int width, int height, int fps)> supportsHDRCapture;
    std::function<std::optional<Error>(int width, int height, int fps)> onSetCaptureProfile;
    /// Denominator n of 1/n s; none is automatic.
    std::function<std::optional<Error>(std::optional<std::int64_t>)> onSetShutter;
    /// Kelvin; none is automatic.
    std::function<std::optional<Error>(std::optional<std::int64_t>)> onSetWhiteBalance;
    std::function<std::optional<Error>(CameraHDRMode)> onSetHDR;
    std::function<CameraOutputType()> getOutputType;
    std::function<std::int64_t()> getFrameRate;
    /// The camera screen's state (31 keys).
    std::function<nlohmann::json()> getState;
    /// Its presence is the sign that the camera screen's handlers are installed.
    std::function<std::shared_ptr<CaptureSession>()> getCaptureSession;
    std::function<std::optional<std::string>()> getCameraID;
    std::function<std::optional<CaptureDevicePosition>()> getPosition;
    std::function<std::optional<VideoOrientation>()> getOrientation;
    /// Each chat line of a viewer.
    std::function<void(const CameraViewerMessage&)> onViewerMessage;

    /// What the camera screen leaves behind when it goes away: every slot empty but
    /// `onSetCaptureProfile`, so a stream started or re-qualified from another screen still
    /// sizes the camera.
    void removeScreenHandlers()
    {
        CameraControlHandlers kept;
        kept.onSetCaptureProfile = std::move(onSetCaptureProfile);
        *this = std::move(kept);
    }
};

} // namespace velmora
