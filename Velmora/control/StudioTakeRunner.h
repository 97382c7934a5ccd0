// Runs the app's studio takes alongside the camera: the studio recording is the capture's
// recording sink, a take runs while the camera records in a studio session (a stream id
// "<studio>/<camera>[/...]"), and the uploads a crash interrupted resume once the session
// names a studio. At start-up it sweeps the staging of finished uploads.
//
// Owned by CameraAblyController (only when the app has studio takes), which tells it the
// session's stream id and when the local recording starts and stops. Destroying it takes the
// studio recording off the capture.
//
// Threads: main thread only.
#pragma once

#include "Velmora/control/CaptureContext.h"
#include "Velmora/control/StudioTakes.h"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class StudioTakeRunner {
public:
    /// Makes `takes` the capture's recording sink and sweeps finished staging.
    StudioTakeRunner(std::shared_ptr<StudioTakes> takes, std::shared_ptr<CaptureContext> capture);
    ~StudioTakeRunner();
    StudioTakeRunner(const StudioTakeRunner&) = delete;
    StudioTakeRunner& operator=(const StudioTakeRunner&) = delete;

    /// The session record's stream id (none without a record).
    void setStreamId(const std::optional<std::string>& streamId);
    /// The local recording started: a take starts when the stream id names a studio.
    void recordingStarted(const std::optional<std::string>& streamId);
    /// The local recording stopped: the take it started stops.
    void recordingStopped();

private:
    std::shared_ptr<StudioTakes> takes_;
    std::shared_ptr<CaptureContext> capture_;
    bool startedTake_ = false; // the running take was started with the local recording
};

} // namespace velmora
