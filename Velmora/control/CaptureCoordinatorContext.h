// The capture fan-out as the messaging controller sees it: CameraCaptureCoordinator behind
// the controller's CaptureContext interface. The app makes one and hands it to
// CameraAblyController.
//
// Threads: main thread, like CaptureContext; the coordinator hops to its own queue inside.
#pragma once

#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/control/CaptureContext.h"

#include <memory>

namespace velmora {

class CaptureCoordinatorContext final : public CaptureContext {
public:
    explicit CaptureCoordinatorContext(std::shared_ptr<CameraCaptureCoordinator> coordinator);

    static State from(const CameraCaptureCoordinator::State& state);

    State currentState() const override;
    void attach(std::shared_ptr<CaptureSession> session, CaptureDevicePosition position,
                std::optional<std::string> cameraID) override;
    std::optional<Error> startStream(const SRTConfig& config) override;
    void startStreamAsync(const SRTConfig& config, std::function<void(std::optional<Error>)> done) override;
    std::optional<Error> updateStream(const SRTConfig& config,
                                      const std::function<std::optional<Error>()>& captureChange) override;
    void stopStream() override;
    void setAudioMuted(bool muted) override;
    void setDuplexCameraEnabled(bool enabled) override;
    void startRecording() override;
    void stopRecording() override;
    VelmoraAVState velmoraAVState() const override;
    void setTalkbackMicrophoneHeld(bool held) override;
    void setAudioWave(std::function<void(const SampleBuffer&)> ingest) override;
    void setExternalScreenSource(bool active, bool ready) override;
    void setDuplexInput(bool on) override;
    void appendCallAudio(SampleBufferRef buffer, bool muted) override;
    void setRecordingSink(std::weak_ptr<CaptureRecordingSink> sink) override;

    const std::shared_ptr<CameraCaptureCoordinator> coordinator;
};

} // namespace velmora
