// The camera screen's rules as plain functions of one reading of its inputs: who this camera
// is in the share, which keys the control bar shows and how they read, the status line and
// pill, the settings panel's locks, footers and texts, and the alerts' words.
#pragma once

#include "Velmora/ui/camera/model/CameraScreenInputs.h"
#include "Velmora/ui/midnight/MidnightTone.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// The record's share is an open share with this computer as its source.
bool isOpenShareSource(const CameraScreenInputs& in);
/// The paired device cannot stream (no SRT, or no stream id anywhere): the start key asks for
/// a new code.
bool needsNewCode(const CameraScreenInputs& in);

/// A key of the control bar as drawn: its role, title (may be empty), symbol, look, state.
struct ControlBarKey {
    enum class Role { start, cancel, mute, camera, pause, stop, callCamera, callMicrophone, retryShareEnd, endConversation, message, record };
    Role role;
    std::string title;
    std::string symbol;
    bool lit = false;
    bool bright = false;
    MidnightTone tone = MidnightTone::selection;
    bool enabled = true;
    std::string accessibleName;
    /// What the key's state reads as ("Muted" or "Unmuted" for the mute key); may be empty.
    std::string accessibleValue = {};
    bool operator==(const ControlBarKey&) const = default;
};

/// What the control bar shows, in order: keys, and the texts of the share-end error and the
/// conversation strip when they are shown.
struct ControlBarLayout {
    std::vector<ControlBarKey> keys;
    std::optional<std::string> shareEndError;
    std::optional<std::string> conversationStrip;
};

/// `inConversation` is the screen's isInConversation.
ControlBarLayout controlBarLayout(const CameraScreenInputs& in, bool inConversation,
                                  const std::optional<std::string>& shareEndError);

/// The status line while streaming (none when not streaming, nor beside the pill) and its tone.
struct StatusLine {
    std::string title;
    MidnightTone tone;
    bool operator==(const StatusLine&) const = default;
};
std::optional<StatusLine> statusLine(const CameraScreenInputs& in);
/// The warning pill of a paused, interrupted, ending or ended open share.
std::optional<std::string> statusPill(const CameraScreenInputs& in);
/// The status toast shown when an open share's stream starts.
std::string liveStartToast(const CameraScreenInputs& in);

// The settings panel.
bool qualityLocked(const CameraScreenInputs& in);
std::string qualityCaption(StreamingQualityPreset preset);
std::string qualityFooter(const CameraScreenInputs& in);
struct HDRRow {
    std::string title;
    std::string detail;
    bool operator==(const HDRRow&) const = default;
};
HDRRow hdrRow(const CameraScreenInputs& in);
std::string inputGroupTitle(const CameraScreenInputs& in);
std::string inputGroupFooter(const CameraScreenInputs& in);
/// The session code as shown: "123  456", the code unchanged, or "Not available".
std::string sessionCodeText(const CameraScreenInputs& in);
std::optional<std::string> sessionFooter(const CameraScreenInputs& in);
/// The "Camera on" row exists: an open share of the camera (not the screen).
bool showsCameraOnRow(const CameraScreenInputs& in);

// The alerts and the message sheet.
std::string controlRequestMessage(const PendingControllerAuthRequest& request);
std::string joinRequestMessage(const ConversationJoinRequest& request);
/// "Send" is enabled: name and message both hold more than white space.
bool canSendMessage(const std::string& name, const std::string& message);

/// The settings card's size for a screen of `width` x `height`.
struct SettingsCardSize {
    int width;
    int height;
    bool operator==(const SettingsCardSize&) const = default;
};
SettingsCardSize settingsCardSize(int width, int height, bool streaming);

/// Where a click on the camera picture lands in the camera's own picture, 0 to 1 across and
/// down, for a picture of `frameWidth` x `frameHeight` filling a view of `viewWidth` x
/// `viewHeight` (scaled to cover it, centred, the overflow cropped, left and right swapped when
/// `mirrored`); none when no picture size is known.
struct PicturePoint {
    double x;
    double y;
    bool operator==(const PicturePoint&) const = default;
};
std::optional<PicturePoint> picturePoint(int viewWidth, int viewHeight, int frameWidth, int frameHeight, double x, double y,
                                         bool mirrored = false);

} // namespace velmora
