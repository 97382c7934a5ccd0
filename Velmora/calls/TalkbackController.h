// Push-to-talk between a camera and the people watching it: one speaker at a time holds a
// short lease (the turn) that the camera grants, that the speaker keeps alive with
// heartbeats, and that ends on release, missed heartbeats, a time limit, a change of the
// camera's audio route or when the camera switches talkback off. Signalling runs on the
// camera channel under "camera:talkback"; the audio arrives over SRT through a
// TalkbackReceiver.
//
// One class serves both ends: `source` on the camera (owned by the camera's messaging
// controller, which attaches it when it connects), `viewer` on a watching client.
//
// A producer turn (which pre-empts viewers and has no time limit) is granted only to the
// client and connection that hold the camera's operator lease, as told by isLeaseHolder;
// any other "producer" request is handled as a viewer's. A turn belongs to the client id and
// the messaging connection it was asked on: the service stamps each message with its sender's
// connection, which no one else can claim, while anyone with the key may claim a client id.
// Likewise a viewer keeps the camera it found first (client id and connection) and believes
// "status", "grant", "denied" and "ended" only from that connection.
//
// Threads: main thread only. Channel callbacks, the 0.5 s tick (a Timer on the injected
// clock) and the receiver's callbacks reach it on the main thread and re-check that the
// controller, the channel and the turn they were meant for are still current.
#pragma once

#include "Velmora/calls/ChannelAttachment.h"
#include "Velmora/calls/MessagingChannel.h"
#include "base/Clock.h"
#include "base/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class TalkbackTurnAudio;

class TalkbackController : public std::enable_shared_from_this<TalkbackController> {
public:
    enum class Role { source, viewer };

    static constexpr const char* messageName = "camera:talkback";
    static constexpr double freshness = 10.0;
    static constexpr double viewerFirstDeadline = 5.0;
    static constexpr double producerFirstDeadline = 3.0;
    static constexpr double heartbeatExtension = 3.0;
    static constexpr double viewerTurnLimit = 30.0;
    static constexpr Clock::Duration tickInterval = std::chrono::milliseconds(500);

    /// What the camera needs from its surroundings; every member has a working default.
    struct Environment {
        /// Creates and returns the reader of a turn's audio for `streamPath` (not started).
        std::function<std::shared_ptr<TalkbackTurnAudio>(const std::string& streamPath)> makeReceiver;
        /// Whether the default output is headphones.
        std::function<bool()> isHeadphoneRoute;
        /// Whether this client and connection hold the camera's operator lease.
        std::function<bool(const std::string& clientId, const std::string& connectionId)> isLeaseHolder;
        /// The app's version for the request log line ("?" when empty).
        std::string buildVersion;
        /// The live media host (for the default receiver).
        std::string mediaHost;
        /// Its SRT port (none: the receiver's default).
        std::optional<int> mediaPort;
    };

    static std::shared_ptr<TalkbackController> create(Role role, Environment environment = {},
                                                      Clock& clock = Clock::system());
    ~TalkbackController();

    Role role() const { return role_; }

    /// Binds to `channel` (not owned; it must outlive the attachment or be detached first);
    /// `clientID` is this client's own id. Detaches first.
    void attach(std::shared_ptr<MessagingChannel> channel, const std::string& clientID);
    /// Ends any turn and undoes attach().
    void detach();
    /// The messaging connection is up (true) or not.
    void setConnected(bool connected);
    /// On the camera the user may switch talkback off; switching off ends the turn.
    void setEnabled(bool enabled);
    void releaseTurn();
    void publishStatus();

    /// Viewer: asks the camera for a turn while the talk key is held (a new request id).
    void requestTurn(const std::string& name, bool producer = false);
    /// Viewer: the talk key.
    void setPressed(bool pressed);

    bool enabled() const { return enabled_; }
    bool available() const { return available_; }
    bool isPressed() const { return isPressed_; }
    bool isTalking() const { return isTalking_; }
    const std::optional<std::string>& status() const { return status_; }
    const std::optional<std::string>& holder() const { return holder_; }
    const std::optional<std::string>& turnID() const { return turnID_; }
    const std::optional<std::string>& requestID() const { return requestID_; }
    const std::optional<std::string>& sourceID() const { return sourceID_; }
    bool producerTurn() const { return producerTurn_; }

    /// Asks the owner to hold (true) or release (false) its monitor playback.
    std::function<void(bool)> onMonitorSuppression;
    /// Asks the owner to hold (true) or release (false) the camera microphone.
    std::function<void(bool)> onMicrophoneSuppression;
    /// Published state changed (for the views).
    std::function<void()> onChange;

    /// Runs one 0.5 s tick (the timer calls it).
    void tick();

    /// Whether `text` is a UUID string (8-4-4-4-12 hexadecimal digits).
    static bool isUUID(const std::string& text);
    /// A peer's text cleaned as every peer's text is (cleanPeerText), cut to `limit` characters.
    static std::string sanitized(const std::string& text, std::size_t limit);

private:
    TalkbackController(Role role, Environment environment, Clock& clock);

    void handle(const MessagingChannel::Received& message);
    void handleSource(const nlohmann::json& data, const std::string& sender, const std::string& connection,
                      const std::string& action);
    void handleRequest(const nlohmann::json& data, const std::string& sender, const std::string& connection);
    void handleViewer(const nlohmann::json& data, const std::string& sender, const std::string& connection,
                      const std::string& action);
    void handleMembers(const std::vector<MessagingChannel::Member>& members);
    void handlePresence(const MessagingChannel::Member& member);
    void publish(const std::string& action, nlohmann::json payload);
    void endOnRouteChange(const std::string& turn);
    void markTalking(const std::string& turn);
    /// The receiver of `turn` reported its start (on the main queue).
    void turnStarted(const std::string& turn, const std::string& status, Result<void> started);
    std::string cameraStatusText(const nlohmann::json& data) const;
    double wallSeconds() const;
    Clock::TimePoint after(double seconds) const;
    void changed();

    const Role role_;
    Environment environment_;
    Clock& clock_;

    bool enabled_ = true;
    bool available_ = false;
    bool isPressed_ = false;
    bool isTalking_ = false;
    std::optional<std::string> status_;

    ChannelAttachment attachment_; // the channel, its listeners and the tick timer
    std::string clientID_;
    std::optional<std::string> sourceID_;
    /// The connection the viewer found the camera on: the camera's answers count only from it.
    std::string sourceConnection_;
    std::optional<std::string> requestID_;
    std::optional<std::string> holder_;
    /// The connection the holder asked on: its release and heartbeats count only from there
    /// (the request and turn ids travel to every member in the grant).
    std::string holderConnection_;
    bool producerTurn_ = false;
    bool starting_ = false; // the turn's receiver has not reported its start yet
    std::optional<std::string> turnID_;
    std::string name_ = "Viewer";
    Clock::TimePoint deadline_{};
    Clock::TimePoint maximumDeadline_{};
    std::shared_ptr<TalkbackTurnAudio> receiver_;
};

} // namespace velmora
