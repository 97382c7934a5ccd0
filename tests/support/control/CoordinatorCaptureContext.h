// The capture fan-out (CameraCaptureCoordinator) as the messaging controller sees it, for
// tests that run the real capture road behind the controller.
#pragma once

#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/control/CaptureContext.h"

#include <memory>

namespace velmora::test {

// Forwards to the real coordinator and translates just two things: its State, and its Result<void>
// to and from the optional error used on the controller's side, where an empty optional means
// success.
class CoordinatorCaptureContext final : public CaptureContext {
public:
    explicit CoordinatorCaptureContext(std::shared_ptr<CameraCaptureCoordinator> c) : coordinator(std::move(c)) {}

    static State from(const CameraCaptureCoordinator::State& s)
    {
        // Filled by position, so the order must follow the fields of CaptureContext::State; two
        // swapped flags would still compile.
        return {s.isCaptureReady, s.isStreaming, s.isRecording, s.isAudioMuted};
    }
    State currentState() const override { return from(coordinator->currentState()); }
    void attach(std::shared_ptr<CaptureSession> session, CaptureDevicePosition position,
                std::optional<std::string> cameraID) override
    {
        coordinator->attach(std::move(session), position, std::move(cameraID));
    }
    std::optional<Error> startStream(const SRTConfig& config) override
    {
        Result<void> r = coordinator->startStream(config);
        // The meaning flips here: a Result that tests true is a success and becomes an empty
        // optional.
        return r ? std::nullopt : std::optional<Error>(r.error());
    }
    std::optional<Error> updateStream(const SRTConfig& config,
                                      const std::function<std::optional<Error>()>& captureChange) override
    {
        // Captures by reference, so the coordinator must run this change before updateStream()
        // returns and not keep it.
        Result<void> r = coordinator->updateStream(config, [&]() -> Result<void> {
            // The reverse translation: an error from the capture change becomes a failed Result,
            // so the coordinator sees the failure in its own terms.
            if (std::optional<Error> e = captureChange()) return *e;
            return {};
        });
        return r ? std::nullopt : std::optional<Error>(r.error());
    }
    void stopStream() override { coordinator->stopStream(); }
    void setAudioMuted(bool muted) override { coordinator->setAudioMuted(muted); }
    void setDuplexCameraEnabled(bool enabled) override { coordinator->setDuplexCameraEnabled(enabled); }
    void startRecording() override { coordinator->startRecording(); }
    void stopRecording() override { coordinator->stopRecording(); }

    // Shared ownership keeps the coordinator alive as long as this context. It must not be null,
    // since the calls above go straight through it.
    std::shared_ptr<CameraCaptureCoordinator> coordinator;
};

} // namespace velmora::test
