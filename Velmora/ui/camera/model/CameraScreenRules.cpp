/*
 * Turns one reading of the camera screen's inputs into the keys, lines, captions and sizes the
 * screen draws. The functions keep no state and change nothing, so equal inputs give equal results
 * and callers may ask again after each change. Most decisions start from isOpenShareSource(), then
 * narrow by sharing state, two-way call and picture source. The control bar builds on
 * needsNewCode() through startKey(), and statusLine() defers to statusPill(), so a change to one
 * of these shared tests moves several parts of the screen together.
 */
#include "Velmora/ui/camera/model/CameraScreenRules.h"

#include "Velmora/sessions/SessionURLs.h"

#include <algorithm>

namespace velmora {

namespace {

// A missing sharing state matches no list, so a negated call is true when there is no share at
// all. The record key relies on that to appear outside a share.
bool shareInState(const CameraScreenInputs& in, std::initializer_list<CameraSharingState> states)
{
    return in.sharingState && std::find(states.begin(), states.end(), *in.sharingState) != states.end();
}

// Must be tested before anything reads through `record->sharing`: it covers both the missing
// record and the record without a share.
bool hasShare(const CameraScreenInputs& in) { return in.record && in.record->sharing; }

// Empty text counts as blank, since all_of holds on an empty range. Only these six ASCII
// characters are white space here; any other byte, such as part of an accented letter, counts as
// content.
bool isBlank(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

// The order of the cases is the priority: a running stream can be stopped even if the pairing has
// since become unusable, and a missing code outranks an unready capture, because a ready picture
// could not be sent anywhere.
ControlBarKey startKey(const CameraScreenInputs& in)
{
    // Title and symbol stay empty here because each branch below sets both. Lit and tone follow
    // the streaming flag alone.
    ControlBarKey key{ControlBarKey::Role::start, "", "", in.isStreaming, true,
                      in.isStreaming ? MidnightTone::program : MidnightTone::selection, true, ""};
    const bool newCode = needsNewCode(in);
    if (in.isStreaming) {
        key.title = "Stop", key.symbol = "stop.fill";
    } else if (newCode) {
        key.title = "Enter new code", key.symbol = "number";
    } else if (in.isScreenSource && !in.isCaptureReady) {
        key.title = "Choose a screen first", key.symbol = "camera";
    } else if (in.isCaptureReady) {
        key.title = "Start", key.symbol = "play.fill";
    } else {
        key.title = "Preparing camera\u2026", key.symbol = "camera";
    }
    // Disabled only in the two waiting cases, no screen chosen and camera still preparing. "Enter
    // new code" stays clickable without a ready capture.
    key.enabled = in.isStreaming || newCode || in.isCaptureReady;
    key.accessibleName = key.title;
    return key;
}

} // namespace

bool isOpenShareSource(const CameraScreenInputs& in)
{
    return hasShare(in) && in.record->sharing->mode == CameraSessionMode::openShare &&
           in.record->sharing->role == CameraSessionRole::source;
}

// The SRT capability is checked first, so a stream id alone is not enough. An explicit id wins
// over the one carried in the SRT URL; an empty id is treated like a missing one at both steps.
bool needsNewCode(const CameraScreenInputs& in)
{
    if (!in.record || !in.record->capabilities.srt) return true;
    std::optional<std::string> id = in.record->endpoints.streamId;
    if (!id || id->empty()) id = streamIDFromSRTURL(in.record->endpoints.srtUrl);
    return !id || id->empty();
}

// Keys are drawn in the order pushed, so moving a block moves its keys. `in.twoWay` and
// `inConversation` are not interchangeable: the model's flag can be true before the reading holds
// a call, and then record and camera are already gone while mute and pause remain.
ControlBarLayout controlBarLayout(const CameraScreenInputs& in, bool inConversation, const std::optional<std::string>& shareEndError)
{
    using Role = ControlBarKey::Role;
    ControlBarLayout bar;
    const bool openShare = isOpenShareSource(in);
    if (openShare && !in.twoWay) {
        const char* symbol = in.isScreenSource ? (in.isAudioMuted ? "speaker.slash.fill" : "speaker.wave.2.fill")
                                               : (in.isAudioMuted ? "mic.slash.fill" : "mic.fill");
        bar.keys.push_back({Role::mute, "", symbol, in.isAudioMuted, false, MidnightTone::warning, true,
                            in.isAudioMuted ? "Unmute audio" : "Mute audio", in.isAudioMuted ? "Muted" : "Unmuted"});
    }
    // A share still in the ready state, or one without a state, gets the start and cancel keys
    // instead. Paused, interrupted, ending and ended shares all count as live here.
    const bool liveControls = openShare && in.sharingState && *in.sharingState != CameraSharingState::ready;
    if (liveControls) {
        // Stands outside the ending check below, so the retry key can appear while the share is
        // ending, when pause and stop are withheld.
        if (shareEndError) {
            bar.shareEndError = *shareEndError;
            bar.keys.push_back({Role::retryShareEnd, "Retry ending session", "", false, false, MidnightTone::selection, true,
                                "Retry ending session"});
        }
        if (in.twoWay) {
            bar.conversationStrip = in.twoWay->joinedFromShare ? std::string("In conversation") : in.callAudioStatus;
            // Messages need a call joined from the share. Ending the call while sharing goes on is
            // offered to the host alone; a guest gets "Leave" on the stop key instead.
            if (in.twoWay->joinedFromShare)
                bar.keys.push_back({Role::message, "", "bubble.left.fill", false, false, MidnightTone::selection, true, "Send a message"});
            if (in.twoWay->joinedFromShare && in.twoWay->isHost)
                bar.keys.push_back({Role::endConversation, "End conversation \u00b7 Keep sharing", "", false, false,
                                    MidnightTone::selection, true, "End conversation \u00b7 Keep sharing"});
        }
        if (!shareInState(in, {CameraSharingState::ending, CameraSharingState::ended})) {
            if (in.twoWay) {
                // The call keys appear as soon as the call exists but stay disabled until it has a
                // player. They light up when the camera or microphone is off, as a warning.
                bar.keys.push_back({Role::callCamera, "", in.callCameraEnabled ? "video.fill" : "video.slash.fill",
                                    !in.callCameraEnabled, false, MidnightTone::warning, in.callHasPlayer,
                                    in.callCameraEnabled ? "Turn camera off" : "Turn camera on"});
                bar.keys.push_back({Role::callMicrophone, in.callSpeaking ? "Mute" : "Unmute",
                                    in.callSpeaking ? "mic.fill" : "mic.slash.fill", !in.callSpeaking, false,
                                    MidnightTone::warning, in.callHasPlayer, in.callSpeaking ? "Mute" : "Unmute"});
            } else {
                bar.keys.push_back({Role::pause, in.isStreaming ? "Pause" : "Resume", in.isStreaming ? "pause.fill" : "play.fill",
                                    false, false, MidnightTone::selection, true, in.isStreaming ? "Pause" : "Resume"});
            }
            const bool leave = in.twoWay && in.twoWay->joinedFromShare && !in.twoWay->isHost;
            // Only the words change for a guest; the role stays `stop`, so whatever handles the
            // press has to tell leaving from stopping by itself.
            bar.keys.push_back({Role::stop, leave ? "Leave" : "Stop", "stop.fill", true, false, MidnightTone::program, true,
                                leave ? "Leave" : "Stop"});
        }
    } else {
        bar.keys.push_back(startKey(in));
        if (openShare)
            bar.keys.push_back({Role::cancel, "Cancel", "", false, false, MidnightTone::selection, true, "Cancel"});
    }
    // The studio take's key, outside a conversation (the call's keys take the room there).
    if (in.studioTakeAvailable && !inConversation && !shareInState(in, {CameraSharingState::ending, CameraSharingState::ended}))
        bar.keys.push_back({Role::record, in.isStudioRecording ? "Stop recording" : "Record", "", in.isStudioRecording, false,
                            MidnightTone::program, true, in.isStudioRecording ? "Stop recording" : "Record"});
    if (openShare && !inConversation && !in.isScreenSource)
        bar.keys.push_back({Role::camera, "", in.isSharedCameraEnabled ? "video.fill" : "video.slash.fill",
                            !in.isSharedCameraEnabled, false, MidnightTone::warning, true,
                            in.isSharedCameraEnabled ? "Turn camera off" : "Turn camera on"});
    return bar;
}

// Example: three viewers of a remotely started stream read "On air · Remote · 3". With no viewers,
// an open share reads as waiting, while any other stream shows "On air · 0".
std::optional<StatusLine> statusLine(const CameraScreenInputs& in)
{
    if (!in.isStreaming) return std::nullopt;
    // A paused, reconnecting or closing share has its own pill; the stream's flag lags the
    // share's state for a moment (the capture stops after the pause), and the line must not
    // call that moment ready or on air.
    if (statusPill(in)) return std::nullopt;
    // Streaming on an open share with nobody watching yet: ready for the first viewer.
    if (isOpenShareSource(in) && in.viewerCount == 0)
        return StatusLine{"Ready \u00b7 Waiting for viewers", MidnightTone::signal};
    const std::string head = in.streamStartedRemotely ? "On air \u00b7 Remote" : "On air";
    return StatusLine{head + " \u00b7 " + std::to_string(in.viewerCount), MidnightTone::program};
}

std::optional<std::string> statusPill(const CameraScreenInputs& in)
{
    if (!isOpenShareSource(in) || !in.sharingState) return std::nullopt;
    switch (*in.sharingState) {
    case CameraSharingState::paused: return "PAUSED \u00b7 Viewers waiting";
    case CameraSharingState::interrupted: return "RECONNECTING \u00b7 Viewers waiting";
    case CameraSharingState::ending: return "ENDING \u00b7 Closing session";
    case CameraSharingState::ended: return "ENDED";
    // The remaining states need no warning, and returning none lets statusLine() speak for them.
    default: return std::nullopt;
    }
}

std::string liveStartToast(const CameraScreenInputs& in)
{
    std::string text = "Live \u00b7 Landscape \u00b7 ";
    text += label(in.streamingQuality);
    if (in.isHLGEnabled) text += " HDR";
    return text;
}

// A camera stream may change quality while live; a screen stream may not. Recording locks both.
bool qualityLocked(const CameraScreenInputs& in) { return in.isRecording || (in.isStreaming && in.isScreenSource); }

std::string qualityCaption(StreamingQualityPreset preset)
{
    switch (preset) {
    case StreamingQualityPreset::wifi: return "High quality for everyday use";
    case StreamingQualityPreset::mobile: return "Adapts to slower or changing connections";
    case StreamingQualityPreset::studio: return "Best quality on fast, stable connections";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new preset lacks a caption.
    return {};
}

std::string qualityFooter(const CameraScreenInputs& in)
{
    // Recording is tested first because it also makes qualityLocked() true; the next line is
    // therefore left with the streaming screen only.
    if (in.isRecording) return "Stop recording to change quality or HDR.";
    if (qualityLocked(in)) return "Stop streaming to change quality.";
    if (in.isStreaming) return qualityCaption(in.streamingQuality) + " \u00b7 changes live. Stop streaming to change HDR.";
    return qualityCaption(in.streamingQuality);
}

HDRRow hdrRow(const CameraScreenInputs& in)
{
    if (!in.isScreenSource) return {"Camera \u00b7 SDR", "Cameras on this computer don't offer HLG."};
    return {in.isHLGEnabled ? "Screen \u00b7 10-bit HLG" : "Screen \u00b7 SDR", "HDR screen capture needs an HDR desktop session."};
}

std::string inputGroupTitle(const CameraScreenInputs& in) { return in.isScreenSource ? "Screen" : "Camera and microphone"; }

std::string inputGroupFooter(const CameraScreenInputs& in)
{
    return in.isScreenSource ? "Screen audio is included; the mute button controls it."
                             : "Camera and microphone can be changed while live; a switch may briefly interrupt picture or sound.";
}

// During a call the host's code replaces the record's, with no fall back: an empty host code reads
// "Not available" even if the record has one. Six characters are split in two groups, "123456"
// becoming "123  456"; other lengths stay whole.
std::string sessionCodeText(const CameraScreenInputs& in)
{
    std::optional<std::string> code = in.twoWay ? std::optional<std::string>(in.twoWay->hostCode)
                                                : (in.record ? in.record->code : std::nullopt);
    if (!code || code->empty()) return "Not available";
    if (code->size() == 6) return code->substr(0, 3) + "  " + code->substr(3);
    return *code;
}

// The call is tested first, so its hint wins when a call runs inside an open share, matching the
// code sessionCodeText() shows.
std::optional<std::string> sessionFooter(const CameraScreenInputs& in)
{
    if (in.twoWay) return "Use this code in Two-way camera \u00b7 Test to join the call.";
    if (isOpenShareSource(in)) return "Anyone with this code can watch while you stream.";
    return std::nullopt;
}

bool showsCameraOnRow(const CameraScreenInputs& in) { return isOpenShareSource(in) && !in.isScreenSource; }

std::string controlRequestMessage(const PendingControllerAuthRequest& request)
{
    return request.name + " wants to control this camera";
}

std::string joinRequestMessage(const ConversationJoinRequest& request)
{
    return request.name + " wants to join with " + (request.camera ? "camera and audio" : "audio") + ".";
}

bool canSendMessage(const std::string& name, const std::string& message) { return !isBlank(name) && !isBlank(message); }

// Wide windows get a full-height side card: 800 x 600 gives 368 x 600, and 1280 x 720 reaches the
// 380 cap. Others, squares included, get a full-width card of limited height: 600 x 900 gives 600
// x 510, or 600 x 600 while streaming.
SettingsCardSize settingsCardSize(int width, int height, bool streaming)
{
    if (width > height) return {std::min(static_cast<int>(width * 0.46), 380), height};
    return {width, std::min(height, streaming ? 600 : 510)};
}

std::optional<PicturePoint> picturePoint(int viewWidth, int viewHeight, int frameWidth, int frameHeight, double x, double y,
                                         bool mirrored)
{
    if (viewWidth <= 0 || viewHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) return std::nullopt;
    // The larger ratio makes the picture cover the view, so `left` or `top` goes negative on the
    // cropped axis. For an 800 x 800 view and a 1600 x 800 frame the scale is 1 and `left` is
    // -400; a click at x = 200 gives 600 / 1600 = 0.375, or 0.625 mirrored.
    const double scale = std::max(double(viewWidth) / frameWidth, double(viewHeight) / frameHeight);
    const double shownWidth = frameWidth * scale;
    const double shownHeight = frameHeight * scale;
    const double left = (viewWidth - shownWidth) / 2;
    const double top = (viewHeight - shownHeight) / 2;
    // The clamp keeps points outside the view, such as a drag past its edge, within 0 to 1. It
    // comes before mirroring, so the flipped value stays in range too.
    const double across = std::clamp((x - left) / shownWidth, 0.0, 1.0);
    // A mirrored preview shows the camera's right on the left: the camera focuses where the
    // person clicked in what they see.
    return PicturePoint{mirrored ? 1 - across : across, std::clamp((y - top) / shownHeight, 0.0, 1.0)};
}

} // namespace velmora
