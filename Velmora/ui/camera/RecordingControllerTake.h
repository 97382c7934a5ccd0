// The app's studio recording controller as the camera screen's studio take: the record key
// starts a take with the pending identity and ends the running one.
//
// Threads: main thread only, like the controller.
#pragma once

#include "Velmora/ui/camera/model/CameraStudioTake.h"

namespace velmora {

class RecordingController;

class RecordingControllerTake final : public CameraStudioTake {
public:
    /// `controller` outlives this object (the app's, made once at start-up).
    explicit RecordingControllerTake(RecordingController& controller) : controller_(controller) {}
    bool isRecording() const override;
    std::optional<std::string> start() override;
    void stop() override;

private:
    RecordingController& controller_;
};

} // namespace velmora
