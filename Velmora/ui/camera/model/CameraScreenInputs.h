// One reading of everything the camera screen follows: the messaging controller's published
// flags, the device session's record and call, the camera manager's devices and the two-way
// call's state. The screen's widget reads them from the live objects; tests write them.
// The view model compares each reading with the one before to run its change handlers.
#pragma once

#include "Velmora/calls/ConversationJoinRequest.h"
#include "Velmora/calls/TwoWayConfiguration.h"
#include "Velmora/control/PendingControllerAuthRequest.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/sessions/CameraSharingState.h"
#include "Velmora/sessions/SessionRecords.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct CameraScreenInputs {
    // The messaging controller.
    bool isStreaming = false;
    bool isCaptureReady = false;
    bool isScreenSource = false;
    /// The screen capture has a screen or window to send (only read for a screen source).
    bool isScreenCaptureReady = false;
    bool isAudioMuted = false;
    bool isSharedCameraEnabled = true;
    bool isRecording = false;
    bool isHLGEnabled = false;
    bool streamStartedRemotely = false;
    std::optional<CameraSharingState> sharingState;
    StreamingQualityPreset streamingQuality = StreamingQualityPreset::wifi;
    std::optional<std::string> streamStartError;
    std::optional<std::string> hdrAvailabilityNotice;
    std::optional<std::int64_t> recordingCountdownRemaining;
    std::optional<PendingControllerAuthRequest> pendingControllerAuthRequest;
    std::optional<PendingControllerAuthRequest> controllingRequest;
    int viewerCount = 0;
    /// Pictures the app's encoders have dropped as late so far (only grows): the machine
    /// cannot encode the stream as fast as the camera delivers it.
    std::int64_t encoderLateDrops = 0;

    // The studio take behind the record key (none: no record key).
    bool studioTakeAvailable = false;
    bool isStudioRecording = false;

    // The device session.
    std::optional<RedeemedDeviceRecord> record;
    std::optional<TwoWayConfiguration> twoWay;
    /// The share end's failure text, shown with a retry key until an attempt succeeds.
    std::optional<std::string> shareEndError;

    // The camera manager. `captureSession` only identifies the session object (compared, never
    // dereferenced); `captureProfileRevision` changes with each new capture profile.
    std::optional<std::string> currentCameraID;
    std::optional<std::string> currentMicrophoneID;
    std::optional<std::string> startupErrorMessage;
    const void* captureSession = nullptr;
    std::uint64_t captureProfileRevision = 0;
    /// The battery's charge from 0 to 1; none on mains-only machines.
    std::optional<double> batteryLevel;

    // The screen's two-way call.
    std::optional<ConversationJoinRequest> pendingJoin;
    bool callHasPlayer = false;
    bool callCameraEnabled = true;
    bool callSpeaking = false;
    bool callActive = false;
    std::string callAudioStatus;

    bool operator==(const CameraScreenInputs&) const = default;
};

} // namespace velmora
