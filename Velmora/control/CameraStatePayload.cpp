/*
 * Merges the camera screen's JSON with the controller's snapshot, then condenses the merged result
 * into one text that can be compared with an earlier one. The fingerprint reads some values from
 * the dictionary and others from the snapshot, so the dictionary is built first and both calls get
 * the same snapshot. Nothing is kept between calls: each result depends on the arguments alone.
 */
#include "Velmora/control/CameraStatePayload.h"

#include "Velmora/control/MessageValues.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmora {
namespace {

// The type is tested before get, which throws on a mismatch; a missing key, a null and a number
// all read as empty text.
std::string stringOrEmpty(const nlohmann::json& dictionary, std::string_view key)
{
    const nlohmann::json* value = valueAt(dictionary, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

const char* boolText(bool value) { return value ? "true" : "false"; }

bool boolOrFalse(const nlohmann::json& dictionary, std::string_view key)
{
    const nlohmann::json* value = valueAt(dictionary, key);
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace

nlohmann::json cameraStateDictionary(const nlohmann::json& handlerState, const CameraStateSnapshot& s,
                                     std::int64_t tsMillis)
{
    // Works on a copy, so the caller's state stays unchanged. Anything but an object is replaced,
    // because string keys on an array or a plain value would throw.
    nlohmann::json d = handlerState.is_object() ? handlerState : nlohmann::json::object();
    const auto orNull = [](const auto& optional) {
        return optional ? nlohmann::json(*optional) : nlohmann::json(nullptr);
    };
    // These writes come after the copy, so the controller's value wins wherever the screen
    // supplied the same key.
    d["isCaptureReady"] = s.isCaptureReady;
    d["isRecording"] = s.isRecording;
    d["isStreaming"] = s.coordinatorStreaming;
    d["controlGranted"] = s.controlGranted;
    d["controllerId"] = s.controllerId;
    d["requestID"] = s.requestID;
    d["sessionID"] = s.sessionID;
    d["startedRemotely"] = s.startedRemotely;
    d["lastControlAction"] = s.lastControlAction;
    d["sharingState"] = sharingStateRawValue(s.sharingState);
    d["cameraEnabled"] = s.cameraEnabled;
    d["isAudioMuted"] = s.isAudioMuted;
    d["isHLGEnabled"] = s.isHLGEnabled;
    d["isHDREnabled"] = s.isHLGEnabled;
    d["isVelmoraAVEnabled"] = s.isVelmoraAVEnabled;
    d["isVelmoraAVPublishing"] = s.isVelmoraAVPublishing;
    // An unknown address is written as null instead of being skipped, which also overwrites a
    // value the screen may have left under this key.
    d["velmoraAVURL"] = orNull(s.velmoraAVURL);
    d["velmoraAVWatchers"] = s.velmoraAVWatchers;
    d["hdrMode"] = s.isHLGEnabled ? "on" : "off";
    // The HLG flag is tested first: with it off the result is "h264-sdr" even when screenPQ is
    // set, and screenPQ only chooses between the two HEVC names.
    d["videoCodec"] = !s.isHLGEnabled ? "h264-sdr" : s.screenPQ ? "hevc-main10-pq" : "hevc-main10-hlg";
    d["recordingTime"] = s.recordingTime;
    d["recordingCountdownRemaining"] = orNull(s.recordingCountdownRemaining);
    // Follows the controller's flag, while "isStreaming" above follows the coordinator's. When
    // only the coordinator's is set, the data says streaming with a null URL.
    d["whepUrl"] = s.isStreaming ? nlohmann::json(s.whepURL) : nlohmann::json(nullptr);
    d["ts"] = tsMillis;
    return d;
}

// An absent value and the string "auto" give the same text, so switching between those two forms
// does not count as a change. The integer 400 gives "400".
std::string stateFingerprintText(const nlohmann::json* value)
{
    if (!value || value->is_null()) return "auto";
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

std::string cameraStateFingerprint(const nlohmann::json& d, const CameraStateSnapshot& s)
{
    // Order counts: the same cameras listed differently make a new fingerprint. Two entries could
    // read "a:Back:wide:back|b:Front::front", where the missing kind stays as an empty field.
    std::string cameras;
    if (const nlohmann::json* list = valueAt(d, "availableCameras"); list && list->is_array()) {
        bool first = true;
        for (const nlohmann::json& entry : *list) {
            if (!first) cameras += '|';
            first = false;
            cameras += stringOrEmpty(entry, "id") + ":" + stringOrEmpty(entry, "label") + ":"
                + stringOrEmpty(entry, "kind") + ":" + stringOrEmpty(entry, "position");
        }
    }
    // Only a JSON integer counts; a fractional rate such as 29.97 reads as 0, like a missing one.
    const nlohmann::json* frameRate = valueAt(d, "frameRate");
    const std::int64_t fps = frameRate && frameRate->is_number_integer() ? frameRate->get<std::int64_t>() : 0;

    // A value left out of this list, such as the watcher count, goes out only with a forced
    // publish or when a listed one changes. "ts" must stay out, since it would make nearly every
    // state look new.
    const std::string parts[] = {
        boolText(s.isCaptureReady),
        boolText(s.isRecording),
        boolText(s.isStreaming),
        s.recordingTime,
        s.recordingCountdownRemaining ? std::to_string(*s.recordingCountdownRemaining) : "none",
        s.isStreaming ? s.whepURL : std::string(),
        stringOrEmpty(d, "activeCameraId"),
        stringOrEmpty(d, "activeMicrophoneId"),
        stringOrEmpty(d, "position"),
        stringOrEmpty(d, "orientation"),
        stringOrEmpty(d, "outputType"),
        stringOrEmpty(d, "flashMode"),
        stringOrEmpty(d, "lightMode"),
        std::to_string(fps),
        stringOrEmpty(d, "isoMode"),
        stateFingerprintText(valueAt(d, "iso")),
        stringOrEmpty(d, "shutterMode"),
        stateFingerprintText(valueAt(d, "shutterDenominator")),
        stringOrEmpty(d, "whiteBalanceMode"),
        stateFingerprintText(valueAt(d, "whiteBalanceKelvin")),
        boolText(boolOrFalse(d, "isAudioMuted")),
        boolText(boolOrFalse(d, "isHLGEnabled")),
        cameras,
        sharingStateRawValue(s.sharingState),
    };
    std::string fingerprint;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0) fingerprint += "::";
        fingerprint += parts[i];
    }
    return fingerprint;
}

std::optional<std::string> velmoraAVURL(const VelmoraAVState& state)
{
    if (!state.host || !state.port || !state.streamPath) return std::nullopt;
    std::string url = "srt://" + *state.host;
    url += ":" + std::to_string(*state.port);
    url += "?streamid=" + *state.streamPath;
    url += "&latency=80000";
    return url;
}

std::string recordingTimeText(std::optional<Clock::Duration> elapsed)
{
    if (!elapsed) return "00:00";
    // Fractions are cut, not rounded, so 59.9 s shows as "00:59".
    const long long s = std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count(), 0);
    char text[32];
    // 3599 s gives "59:59" and 3725 s gives "01:02:05". Two digits are a minimum: 360000 s gives
    // "100:00:00".
    if (s < 3600) std::snprintf(text, sizeof text, "%02lld:%02lld", (s % 3600) / 60, s % 60);
    else std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return text;
}

} // namespace velmora
