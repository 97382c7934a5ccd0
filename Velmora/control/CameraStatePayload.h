// The camera's full state as the data of "camera:state" (and "studio:cameraState"), and the
// fingerprint that decides whether a publish that is not forced has anything new to say.
//
// Pure functions of a snapshot the controller takes on the main thread.
#pragma once

#include "Velmora/capture/VelmoraAVState.h"
#include "Velmora/sessions/CameraSharingState.h"
#include "base/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

/// What the controller contributes to the state, read at one moment.
struct CameraStateSnapshot {
    bool isCaptureReady = false;
    bool isRecording = false;
    /// The capture coordinator's own streaming flag, read under its lock.
    bool coordinatorStreaming = false;
    /// The controller's published streaming flag (what the screens see).
    bool isStreaming = false;
    bool controlGranted = false;
    std::string controllerId;
    std::string requestID;
    std::string sessionID;
    bool startedRemotely = false;
    std::string lastControlAction;
    std::optional<CameraSharingState> sharingState;
    bool cameraEnabled = true;
    bool isAudioMuted = false;
    bool isHLGEnabled = false;
    /// The screen is the source and its stored HDR mode is PQ.
    bool screenPQ = false;
    bool isVelmoraAVEnabled = false;
    bool isVelmoraAVPublishing = false;
    std::optional<std::string> velmoraAVURL;
    std::int64_t velmoraAVWatchers = 0;
    std::string recordingTime = "00:00";
    std::optional<std::int64_t> recordingCountdownRemaining;
    /// The playback URL; published only while streaming.
    std::string whepURL;
};

/// The handler's state (an object, or null without the camera screen) overlaid with the
/// controller's 24 keys; absent values are explicit nulls. `tsMillis` is the wall time.
nlohmann::json cameraStateDictionary(const nlohmann::json& handlerState, const CameraStateSnapshot& snapshot,
                                     std::int64_t tsMillis);

/// The parts of the state whose change is worth an unforced publish, as one text. It covers
/// the sharing state too, so a pause or an interruption alone reaches the subscribers.
std::string cameraStateFingerprint(const nlohmann::json& dictionary, const CameraStateSnapshot& snapshot);

/// Absent or null: "auto"; numbers in decimal; strings as they are; anything else as JSON.
std::string stateFingerprintText(const nlohmann::json* value);

/// The LAN output's address, "srt://" + host + ":" + port + "?streamid=" + stream path +
/// "&latency=80000"; none unless all three are known.
std::optional<std::string> velmoraAVURL(const VelmoraAVState& state);

/// "MM:SS" below an hour, "HH:MM:SS" from an hour on; "00:00" for none or a negative span.
std::string recordingTimeText(std::optional<Clock::Duration> elapsed);

} // namespace velmora
