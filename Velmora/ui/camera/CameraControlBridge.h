// What the camera screen lends the messaging controller while it is on screen: the handler set
// a remote operator's commands reach (output type, position, camera, microphone, zoom, flash,
// light, ISO, exposure, frame rate, HDR, capture profile) and the getters the controller reads
// the local camera through, above all `getState`, the 31 keys of the screen's part of
// "camera:state". The camera screen installs it when it comes on screen; the controller's
// removeScreenHandlers() takes it away again.
//
// The screen's own camera choices (output type, flash, light, frame rate, HDR, the manual
// values) live here; the zoom and the device-list revision are the view model's.
//
// Threads: main thread only, like every handler of the controller.
#pragma once

#include "Velmora/capture/CameraOptions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class CameraAblyController;
class CameraManager;
class CameraScreenModel;
class CaptureDeviceProvider;

class CameraControlBridge {
public:
    struct Objects {
        CameraAblyController* controller = nullptr;
        CameraManager* cameraManager = nullptr;
        /// The zoom and the device lists' revision.
        const CameraScreenModel* model = nullptr;
        /// Where the device lists come from; the program's provider when null.
        std::shared_ptr<CaptureDeviceProvider> provider;
    };

    /// The screen's camera choices, as remote commands set them.
    struct State {
        CameraOutputType outputType = CameraOutputType::video;
        CameraFlashMode flashMode = CameraFlashMode::off;
        CameraLightMode lightMode = CameraLightMode::off;
        std::int32_t frameRate = 30;
        CameraHDRMode hdrMode = CameraHDRMode::off;
        /// None is automatic; no command sets them (their setters always fail).
        std::optional<std::int64_t> manualISO;
        std::optional<std::int64_t> manualShutterDenominator;
        std::optional<std::int64_t> manualWhiteBalanceKelvin;
    };

    explicit CameraControlBridge(Objects objects);
    ~CameraControlBridge();
    CameraControlBridge(const CameraControlBridge&) = delete;
    CameraControlBridge& operator=(const CameraControlBridge&) = delete;

    /// Fills every slot of the controller's handler set but the viewer-message ones (the
    /// screen routes those itself). The handlers stop acting once this object is gone.
    void install();
    /// The screen's part of "camera:state": exactly 31 keys.
    nlohmann::json state() const;
    const State& current() const { return state_; }

private:
    Objects o_;
    State state_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace velmora
