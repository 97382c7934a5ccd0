// The app's SessionServices: the app-wide CameraAblyController and CameraManager.
//
// The controller has no open-voice line yet: that call only keeps the values for when it
// arrives. Main thread only.
#pragma once

#include "Velmora/app/SessionServices.h"

namespace velmora {

class CameraAblyController;
class CameraManager;

// Holds references to objects it neither creates nor deletes, so the controller and the camera
// must both outlive it.
class LiveSessionServices final : public SessionServices {
public:
    LiveSessionServices(CameraAblyController& controller, CameraManager& camera);

    void setVoiceShare(std::optional<std::string> shareCode, std::optional<std::string> sourceDeviceToken) override;
    void updateSharedSession(std::optional<std::string> streamId, bool shared) override;
    void setRedeemedStreamId(std::optional<std::string> streamId) override;
    void setScreenSource(bool on) override;
    std::string roomName() const override;
    void connect(const std::string& room) override;
    void disconnect() override;
    void stopSharing() override;

    // The completion is moved on to the camera manager, which decides when it runs; nothing here
    // calls it or keeps a copy.
    void requestPermissions(Completion done) override;
    std::optional<std::string> currentCameraID() const override;
    std::optional<std::string> currentMicrophoneID() const override;
    std::optional<std::string> frontCameraID() const override;
    void ensureSessionRunning(std::optional<std::string> cameraID, std::optional<std::string> microphoneID,
                              Completion done) override;
    void stopSession() override;
    void reportStartupFailure(const Error& error) override;

    // Returns a reference to the field itself, so a later setVoiceShare() changes what the caller
    // sees; copy it to keep the old value.
    const std::optional<std::string>& voiceShareCode() const { return voiceShareCode_; }

private:
    CameraAblyController& controller_;
    CameraManager& camera_;
    // The pair from the latest setVoiceShare() call, replaced together. Both are none before the
    // first call, and passing none clears the earlier value.
    std::optional<std::string> voiceShareCode_;
    std::optional<std::string> voiceSourceToken_;
};

} // namespace velmora
