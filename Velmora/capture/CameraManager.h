// The one owner of camera and microphone capture. It picks the devices (what the caller
// names, then the stored preference, then a default), assembles the capture session from a
// camera input plus a microphone input where one is available, fixes the camera's format
// and rate, runs and halts the session, swaps devices while live, sets focus and torch, and
// asks for access.
//
// Main thread only: every operation is called there and every field is read and written
// there; observers are told through onChange. Session start and stop run on the serial
// queue "kivo.camera.session"; a start completes on the main queue. The data outputs that
// carry frames onward are added to captureSession() by the capture fan-out, not here. A
// switch lists the devices and swaps the input on the session queue too (the device lists
// read only provider_, which never changes).
#pragma once

#include "Velmora/capture/CameraError.h"
#include "Velmora/capture/CameraFormatSelection.h"
#include "Velmora/capture/CaptureProfile.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/platform/CaptureAuthorization.h"
#include "Velmora/platform/CaptureSession.h"
#include "base/DispatchQueue.h"
#include "base/UserDefaults.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CameraManager {
public:
    using Completion = std::function<void(Result<void>)>;

    static constexpr const char* preferredCameraKey = "velmora.preferredCamera";
    static constexpr const char* preferredMicrophoneKey = "velmora.preferredMicrophone";

    explicit CameraManager(std::shared_ptr<CaptureDeviceProvider> provider = CaptureDeviceProvider::shared(),
                           UserDefaults& defaults = UserDefaults::standard(),
                           std::shared_ptr<CaptureAuthorization> authorization = CaptureAuthorization::shared());
    /// Stops a running session and waits for it.
    ~CameraManager();
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // Published state (main thread); onChange runs after each change.
    const std::shared_ptr<CaptureSession>& captureSession() const { return captureSession_; }
    const std::optional<std::string>& currentCameraID() const { return currentCameraID_; }
    const std::optional<std::string>& currentMicrophoneID() const { return currentMicrophoneID_; }
    CaptureDevicePosition currentPosition() const { return currentPosition_; }
    const std::optional<CaptureProfile>& currentCaptureProfile() const { return currentCaptureProfile_; }
    bool isTorchActive() const { return isTorchActive_; }
    bool hasTorch() const { return hasTorch_; }
    bool hasFlash() const { return hasFlash_; }
    const std::optional<std::string>& startupErrorMessage() const { return startupErrorMessage_; }
    bool captureHLGEnabled() const { return captureHLGEnabled_; }
    const CaptureDeviceRef& activeDevice() const { return activeDevice_; }
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    /// Starts the session when there is none, restarts a stopped one; `done` runs on the main
    /// queue. A call while a start is under way waits for that start. A stopSession() before the
    /// start completes ends it: the started session is stopped, never published, and `done`
    /// gets an error (-999).
    void ensureSessionRunning(std::optional<std::string> preferredCameraID,
                              std::optional<std::string> preferredMicrophoneID, Completion done);
    /// Returns at once; the session stops on the session queue. Ends a start under way too.
    void stopSession();
    void reportStartupFailure(const Error& error);

    // Formats and rates.
    std::optional<FormatSelection> selectFormat(const CaptureDevice& device, std::int32_t width, std::int32_t height,
                                                int fps, std::optional<bool> hlg = std::nullopt) const;
    // Rate, profile and torch answer at once whether the camera can do it (an error when not,
    // nothing changed) and publish the new value; the camera is told on the session queue, as
    // it may ask the daemon and restart its streams, and `done` runs on the main queue after
    // (with the failure, the published value put back, if the camera refused).
    /// Changes the rate at the current capture size.
    Result<void> setFrameRate(std::int32_t fps, Completion done = {});
    Result<void> applyCaptureProfile(int width, int height, int fps, std::optional<bool> hlg = std::nullopt,
                                     Completion done = {});

    // Access.
    void requestAccessIfNeeded(CaptureMediaType mediaType, std::function<void(bool)> done);
    void requestPermissions(Completion done);

    // Live controls. A switch returns at once: the session queue swaps the input (the old
    // device's streams close, the new one's open) and `done` runs on the main queue once it
    // has, or with the failure. Switches run one after another in the order asked.
    void switchCamera(const std::string& id, Completion done);
    void switchMicrophone(const std::string& id, Completion done);
    /// True from a switch asked until its `done` has run.
    bool isSwitching() const;
    /// True when the focus point was set; an error only when the camera cannot be configured.
    Result<bool> focus(double x, double y);
    Result<void> setTorch(bool on, Completion done = {});

    // The devices in the order the session picks them (exposed for the settings views).
    std::vector<CaptureDeviceRef> sortedCameras() const;
    std::vector<CaptureDeviceRef> sortedMicrophones() const;

private:
    struct CaptureSelection {
        CaptureDeviceRef device;
        CaptureDeviceFormat format;
        CaptureProfile profile;
        FrameRateRange frameRateRange;
        double actualFPS = 0;
    };

    /// Builds and starts a session for run `run`; every one of `waiters` gets the outcome.
    void startSession(std::optional<std::string> cameraID, std::optional<std::string> microphoneID,
                      RunGeneration::Ticket run, std::shared_ptr<std::vector<Completion>> waiters);
    static Error stoppedWhileStarting();
    std::optional<CaptureSelection> selectCapture(const std::optional<std::string>& cameraID,
                                                  std::optional<CaptureProfile> profile) const;
    std::vector<CaptureDeviceRef> cameraCandidates(const std::optional<std::string>& cameraID) const;
    static int deviceTypeRank(CaptureDeviceType type);
    CaptureDeviceRef microphone(const std::optional<std::string>& preferredID) const;
    void refreshDeviceCapabilities();
    /// Replaces `oldInput` by `newInput` inside an open configuration; false (old input back) when refused.
    static bool swapInput(CaptureSession& session, const CaptureDeviceInputRef& oldInput,
                          const CaptureDeviceInputRef& newInput);
    /// Runs `device` at one fixed rate; yields the locked rate.
    static Result<double> lockFrameRate(CaptureDevice& device, const CaptureDeviceFormat& format,
                                        const FrameRateRange& range, double rate);
    void changed();
    /// Runs `configure` on the session queue and `done` with its outcome on the main queue;
    /// `undo` first when it failed and the manager still shows `device`.
    void configureDevice(const CaptureDeviceRef& device, std::function<Result<void>()> configure,
                         std::function<void()> undo, Completion done);
    // Switches, one at a time: `work` begins one and calls its completion (from any thread).
    struct PendingSwitch {
        std::function<void(Completion)> work;
        Completion done;
    };
    void runSwitch(std::function<void(Completion)> work, Completion done);
    void startNextSwitch();
    void beginCameraSwitch(const std::string& id, Completion finish);
    void beginMicrophoneSwitch(const std::string& id, Completion finish);

    std::shared_ptr<CaptureDeviceProvider> provider_;
    UserDefaults& defaults_;
    std::shared_ptr<CaptureAuthorization> authorization_;
    std::function<void()> onChange_;
    // Expires with the manager, so work posted back to the main queue can tell it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::shared_ptr<CaptureSession> captureSession_;
    std::optional<std::string> currentCameraID_;
    std::optional<std::string> currentMicrophoneID_;
    CaptureDevicePosition currentPosition_ = CaptureDevicePosition::back;
    std::optional<CaptureProfile> currentCaptureProfile_;
    bool isTorchActive_ = false;
    bool hasTorch_ = false;
    bool hasFlash_ = false;
    std::optional<std::string> startupErrorMessage_;

    bool captureHLGEnabled_ = false;
    CaptureDeviceRef activeDevice_;
    CaptureDeviceInputRef activeInput_;
    CaptureDeviceInputRef audioInput_;
    std::deque<PendingSwitch> switches_;
    bool switchRunning_ = false;
    // Every stopSession() advances it: a start that completes after a stop is late.
    RunGeneration sessionRuns_;
    // Who waits for the start under way; null when none runs (or a stop ended it).
    std::shared_ptr<std::vector<Completion>> startWaiters_;
    DispatchQueue sessionQueue_{"kivo.camera.session"};
};

} // namespace velmora
