// The viewer side of a camera's messaging session. While a viewer watches a camera, this one
// object opens the messaging connection, joins the camera's channel ("kivo:camera:" + room)
// and, with a slug, the control channel ("velmora:control:" + slug), announces the viewer in
// presence and asks the camera for its status on every attach, receives the camera's state
// reports and every viewer's chat lines, sends this viewer's lines, and lends the camera
// channel to the viewer's talkback and open-voice controllers.
//
// The camera's state reports ("camera:state", "camera:controlState") can end or pause the
// viewing, so they count only when they come from the camera itself: the member of the camera
// channel's presence with the role "camera" that this viewer found first (its client id and
// connection). Reports from anyone else who holds the messaging key are dropped. A report that
// arrives before presence has told who the camera is waits (the newest one per sender) until
// its sender turns out to be the camera.
//
// Chat lines are de-duplicated by id over the most recent `recentIdCapacity` ids, so the
// service's echo of our own line and a line arriving on both channels are shown once.
//
// Threads: main thread only; the messaging connection delivers its callbacks there.
#pragma once

#include "Velmora/calls/MessagingChannel.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/sessions/CameraSharingState.h"
#include "Velmora/ui/viewer/RecentIds.h"
#include "Velmora/ui/viewer/WatchMessaging.h"
#include "base/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TalkbackController;
class UserDefaults;
class WatchOpenVoice;

class WatchChatController {
public:
    static constexpr const char* watchNameKey = "kivo_watch_name";
    static constexpr std::size_t recentIdCapacity = 512;
    /// Unverified state reports kept (one per sender) until presence names the camera.
    static constexpr std::size_t pendingReportCapacity = 8;

    struct Environment {
        /// Opens the messaging connection (the app's realtime client by default).
        WatchMessaging::Factory connect;
        /// The machine's name, slugged into the client id (the app's host name by default).
        std::function<std::string()> hostName;
        /// A new random UUID string, upper case (AblyConfiguration's by default).
        std::function<std::string()> uuid;
        /// A uniformly random integer in 0 ... 999999 for line ids.
        std::function<int()> lineNonce;
        UserDefaults* defaults = nullptr; // the user's settings by default
        Clock* clock = nullptr;           // the system clock by default
    };

    WatchChatController(std::shared_ptr<TalkbackController> talkback, std::shared_ptr<WatchOpenVoice> voice,
                        Environment environment);
    ~WatchChatController();
    WatchChatController(const WatchChatController&) = delete;
    WatchChatController& operator=(const WatchChatController&) = delete;

    const std::shared_ptr<TalkbackController>& talkback() const { return talkback_; }
    const std::shared_ptr<WatchOpenVoice>& voice() const { return voice_; }

    std::function<void(const CameraViewerMessage&)> onViewerMessage;
    std::function<void()> onCameraEnded;
    std::function<void()> onCameraStarted;
    std::function<void(CameraSharingState)> onSharingState;
    /// After a change of isConnected, cameraEnabled or microphoneMuted.
    std::function<void()> onChange;

    // Published.
    bool isConnected() const { return isConnected_; }
    bool cameraEnabled() const { return cameraEnabled_; }
    bool microphoneMuted() const { return microphoneMuted_; }

    const std::string& viewerName() const { return viewerName_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& room() const { return room_; }
    const std::string& slug() const { return slug_; }
    std::size_t seenIdCount() const { return seenIds_.size(); }
    /// The camera member whose reports count ("connectionId:clientId"); none until found.
    const std::optional<std::string>& cameraMember() const { return cameraMember_; }

    /// Joins the camera of `room`; an empty room changes nothing.
    void connect(const std::string& room, const std::string& slug);
    /// Leaves everything; safe when not connected.
    void disconnect();
    /// Publishes one chat line and returns it, or none when nothing was sent.
    std::optional<CameraViewerMessage> send(const std::string& message, const std::string& name);

    /// The room of a watch path: normalised, without "kivo-camera/" before and "/live" after.
    static std::string roomForPath(std::string_view path);
    /// The first "/"-piece of `room`, lower-cased; "" when none.
    static std::string slugForPath(std::string_view room);

private:
    void handleConnectionChange(bool connected);
    void handleViewerMessage(const MessagingChannel::Received& message);
    void handleCameraState(const MessagingChannel::Received& message);
    void applyCameraState(const nlohmann::json& data);
    void announceViewer(const std::shared_ptr<MessagingChannel>& channel);
    void handlePresence(const MessagingChannel::Member& member);
    void readMembers(const std::vector<MessagingChannel::Member>& members);
    void pinNextCamera();
    void setPublished(bool connected, bool cameraEnabled, bool microphoneMuted);

    std::shared_ptr<TalkbackController> talkback_;
    std::shared_ptr<WatchOpenVoice> voice_;
    Environment env_;

    bool isConnected_ = false;
    bool cameraEnabled_ = true;
    bool microphoneMuted_ = false;

    std::unique_ptr<WatchMessaging> client_;
    std::shared_ptr<MessagingChannel> cameraChannel_;
    std::shared_ptr<MessagingChannel> controlChannel_;
    MessagingChannel::Handle attachedListener_ = 0;
    std::string viewerName_;
    std::string clientId_;
    std::string room_;
    std::string slug_;
    RecentIds seenIds_{recentIdCapacity};

    // Who the camera is: the camera-role members present, in the order they were seen, and
    // the one whose reports count.
    std::vector<std::string> cameraCandidates_;
    std::optional<std::string> cameraMember_;
    std::map<std::string, nlohmann::json> pendingReports_; // by sender, newest only
    std::vector<std::string> pendingOrder_;                // oldest sender first

    // Renewed by every connect and disconnect: callbacks of an earlier connection find it
    // changed and do nothing.
    std::shared_ptr<int> connection_;
};

} // namespace velmora
