// Everything the viewer screen shows, as plain values: what the views draw from and what the
// tests read. WatchScreenModel owns the one instance and changes it by its rules.
#pragma once

#include "Velmora/avfeed/LANFeed.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/sessions/CameraSharingState.h"
#include "Velmora/sessions/FeedDiscovery.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class SRTPlayer;

struct WatchScreenState {
    /// How the last change of `controlsVisible` is drawn: each cause has its own curve.
    enum class ControlsMotion {
        atOnce,    // a new play, a pin, a mute: no motion
        hideTimer, // the hide timer ran out
        dockedTap, // a click on the docked picture, or the pointer coming back
        fullTap,   // a click on the full player's picture
        resize,    // the full player's window changed its size
    };
    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    bool choosingJoin = false;
    bool promotingToCall = false;
    bool handedOff = false;
    std::optional<std::string> joinError;
    std::string query;
    std::shared_ptr<SRTPlayer> player;
    bool cameraFull = false;
    bool connected = false;
    bool streamEnded = false;
    std::optional<CameraSharingState> viewerSharingState;
    bool hasReceivedFirstFrame = false;
    std::string activePath;
    std::vector<CameraViewerMessage> viewerToasts; // oldest first, at most three
    std::string chatText;
    bool chatExpanded = false;
    bool chatFieldFocused = false;
    std::string viewerName;
    bool askName = false;
    std::string nameDraft;
    bool resolving = false;
    std::vector<FeedDiscovery::Feed> matches;
    std::optional<std::string> note;
    bool waitingForCode = false;
    std::string waitingCode;
    std::vector<LANFeed> lanFeeds;
    bool controlsVisible = true;
    ControlsMotion controlsMotion = ControlsMotion::atOnce;
    std::uint64_t chromeInteraction = 0; // renewed by every touch of the chrome
    int waveLabelReveal = 0;
    bool viewerFill = true;
    bool monitorAudioEnabled = true;
    bool talkbackMonitorHeld = false;
    double zoom = 1.0;
    Size pan;
    double pinch = 1.0; // live factor of a running pinch
    Size drag;          // live translation of a running drag
};

} // namespace velmora
