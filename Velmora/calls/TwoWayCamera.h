// The model of one side of a two-way call ("conversation") between the person at a camera
// (the host) and one viewer: the lobby and join requests, the call's media switches and chat
// lines, its messages ("camera:conversation") and presence, and the teardown.
//
// The app creates one, the camera screen and the viewer screen hold theirs; the views read
// its state and call its operations. open() connects it to a channel: it enters presence,
// reads the lobby from the other side's presence and handles the conversation messages
// addressed to it (a request fills pendingJoin, a cancel clears it; "accepted", "declined"
// and "left" end or start the viewer's wait or the call). A request's id travels to every
// member, so the viewer believes "accepted" and "declined" only from the host member it asked
// (its client id and connection id). Anyone with the key may claim to be the host: the viewer
// takes as host the member on the connection the camera's own presence names
// ("callConnection", which only the camera's connection can set); until the camera names one,
// the first member claiming to host, and no second claim while that one is present. Anyone with the messaging key may claim any client id,
// but the service stamps each message with its sender's connection: a request's cancel counts
// only from the connection that asked, and "left", chat lines and media switches only from the
// connection of the call's peer.
//
// Threads: main thread only; the 30 s join timeout is a Timer on the injected clock.
#pragma once

#include "Velmora/calls/CallListeners.h"
#include "Velmora/calls/ConversationJoinRequest.h"
#include "Velmora/calls/MessagingChannel.h"
#include "Velmora/calls/TwoWayConfiguration.h"
#include "base/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

class SRTPlayer;
class Timer;

class TwoWayCamera : public std::enable_shared_from_this<TwoWayCamera> {
public:
    static constexpr const char* conversationMessage = "camera:conversation";
    static constexpr const char* chatMessage = "camera:viewerMessage";
    static constexpr Clock::Duration joinTimeout = std::chrono::seconds(30);
    static constexpr double freshness = 10.0;

    struct PeerMedia {
        std::string id;
        bool camera = true;
        bool muted = false;
    };

    static std::shared_ptr<TwoWayCamera> create(Clock& clock = Clock::system());
    ~TwoWayCamera();

    /// Joins the call's lobby on `channel` as `localID`; `closeClient` closes the call's own
    /// messaging connection (run by leave()). Enters presence with lobbyPresenceData().
    void open(std::shared_ptr<MessagingChannel> channel, std::string localID, TwoWayConfiguration configuration,
              std::string sourceCode, std::function<void()> closeClient = {});

    void requestJoin(bool camera, const std::string& name);
    void cancelJoin();
    std::optional<ConversationJoinRequest> acceptJoin();
    void declineJoin();
    /// Host: starts the call with the request taken by acceptJoin() and tells the requester.
    bool beginCall();
    void toggleCamera();
    /// The call's microphone key. Pressed by the host before the call's media is ready (no
    /// player yet), it records the user's choice, which startSpeaking() takes.
    void toggleSpeaking();
    /// The call's media is ready: the microphone opens as the user's presses while it was
    /// prepared chose, or as `byDefault` without a press.
    void startSpeaking(bool byDefault);
    void stopSpeaking();
    void sendMessage(const std::string& text, const std::string& name);
    void publishLeft();
    /// Ends request, lobby, call (telling the peer, as publishLeft() does) and connection.
    void leave();
    nlohmann::json lobbyPresenceData() const;
    void setJoinsAllowed(bool allowed);
    void publishConversation(const std::string& action, const ConversationJoinRequest& request, const std::string& to);
    /// The call's player (set by whoever starts the call's media); the call owns it: its end
    /// stops it.
    void setPlayer(std::shared_ptr<SRTPlayer> player);
    /// A player someone else owns, used as the call's while the call runs: the stream a guest
    /// watches. The call's end gives it back as it is (neither stopped nor un-muted), so the
    /// viewing goes on.
    void borrowPlayer(std::shared_ptr<SRTPlayer> player);

    // Published state.
    const std::shared_ptr<SRTPlayer>& player() const { return player_; }
    bool playerBorrowed() const { return player_ && playerBorrowed_; }
    std::string message = "Waiting for the other person…";
    bool speaking = false;
    bool cameraEnabled = true;
    bool remoteCameraEnabled = true;
    bool remoteMicrophoneMuted = false;
    std::string audioStatus = "Preparing call audio…";
    std::optional<ConversationJoinRequest> pendingJoin;
    std::string joinStatus;
    bool joinPending = false;
    bool canRequestJoin = false;

    bool joinsAllowed() const { return joinsAllowed_; }
    bool lobby() const { return lobby_; }
    bool callActive() const { return callActive_; }
    const std::optional<std::string>& peerID() const { return peerID_; }
    /// The messaging connection of the call's peer; empty without a call.
    const std::string& peerConnection() const { return peerConnection_; }
    const std::optional<std::string>& reservedPeerID() const { return reservedPeerID_; }
    const std::optional<ConversationJoinRequest>& outgoingJoin() const { return outgoingJoin_; }
    const std::optional<ConversationJoinRequest>& acceptingJoin() const { return acceptingJoin_; }
    /// The request the running (or last) call was set up by: the host's accepted one, or the
    /// guest's own once the host accepted it.
    const std::optional<ConversationJoinRequest>& acceptedJoin() const { return acceptedJoin_; }
    const std::optional<std::string>& joinHostID() const { return joinHostID_; }
    /// The connection of the host member joinHostID() names.
    const std::string& joinHostConnection() const { return joinHostConnection_; }
    const std::string& generation() const { return generation_; }
    const std::optional<TwoWayConfiguration>& configuration() const { return configuration_; }

    // The call's events, each heard by every owner that subscribed (the screens, the call's
    // media); an owner's subscription ends when its CallSubscription goes.
    /// Switches the local camera in the call (the camera screen's, the guest's media).
    CallListeners<bool> setCameraEnabled;
    /// The peer left the running call.
    CallListeners<> onPeerLeft;
    /// Mutes (true) or opens (false) the outgoing microphone.
    CallListeners<bool> setMicrophoneMuted;
    /// Published state changed (for the views).
    CallListeners<> onChange;
    /// A call began: the host sent "accepted" (beginCall()), or the guest's request was
    /// accepted; with the request the call was set up for. For whoever gives the call its media.
    CallListeners<const ConversationJoinRequest&> onCallStarted;
    /// The running call ended (left by either side, or leave()); a player the call owns is
    /// already stopped, a borrowed one already given back.
    CallListeners<> onCallEnded;

    // The viewer screen's single hooks, cleared by leave().
    std::function<void(bool)> onJoinApproved;
    std::function<void()> onConversationLeft;
    /// A chat line of the call (the "camera:viewerMessage" data as received).
    std::function<void(const nlohmann::json&)> onConversationMessage;

private:
    explicit TwoWayCamera(Clock& clock);
    void presenceUpdate();
    void handleConversation(const MessagingChannel::Received& message);
    void handleChat(const MessagingChannel::Received& message);
    void handleMembers(const std::vector<MessagingChannel::Member>& members);
    void handleMember(const MessagingChannel::Member& member);
    /// Guest: takes the member on `connection` as the host, or none ("").
    void adoptHost(const std::string& connection);
    void endCall();
    /// Tells the peer of the running call that this side left.
    void sendLeft();
    /// Stops the call's own player, gives a borrowed one back.
    void releasePlayer();
    void callEnded();
    double wallSeconds() const;
    void changed();

    Clock& clock_;
    std::shared_ptr<SRTPlayer> player_;
    bool playerBorrowed_ = false;
    std::shared_ptr<MessagingChannel> channel_;
    std::function<void()> closeClient_;
    std::uint64_t attachment_ = 0;
    std::optional<std::string> peerID_;
    /// The connection of the call's peer (of the pending or accepted request's sender before).
    std::string peerConnection_;
    std::string pendingConnection_;
    std::string acceptingConnection_;
    std::optional<std::string> reservedPeerID_;
    std::optional<PeerMedia> latestPeerMedia_;
    std::string sourceCode_;
    bool resolving_ = false;
    std::string generation_;
    std::string localID_;
    std::optional<TwoWayConfiguration> configuration_;
    bool joinsAllowed_ = false;
    bool lobby_ = false;
    bool callActive_ = false;
    /// This side began the call (the host): its media comes with startSpeaking().
    bool hosting_ = false;
    /// `speaking` was chosen by a press before the call's media was ready.
    bool speakingChosen_ = false;
    std::optional<ConversationJoinRequest> outgoingJoin_;
    std::optional<ConversationJoinRequest> acceptingJoin_;
    std::optional<ConversationJoinRequest> acceptedJoin_;
    std::optional<std::string> joinHostID_;
    std::string joinHostConnection_;
    /// The host member (client id, connection id) the outgoing request was put to: the only
    /// sender whose answer to it counts.
    std::optional<std::pair<std::string, std::string>> askedHost_;
    /// The camera member the guest found first (its connection), and the call lobby's
    /// connection its presence names ("" while it names none).
    std::string cameraConnection_;
    std::string vouchedHostConnection_;
    /// The members claiming to host, by connection: client id and whether joins are allowed.
    std::map<std::string, std::pair<std::string, bool>> hostClaims_;
    std::unique_ptr<Timer> joinTimeout_;
};

} // namespace velmora
