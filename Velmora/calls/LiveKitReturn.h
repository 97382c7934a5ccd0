// One open-voice session's connection to the return-media room. A viewer uses it to send its
// voice (and optionally its camera) to the camera; the camera uses it to receive the voices
// and pictures of the viewers it has granted a line, and nothing else: nothing is subscribed
// automatically, only the microphone and camera tracks of allowed identities are, and a
// withdrawn identity is unsubscribed at once.
//
// The open-voice controller creates one per session and drops it when the session ends; the
// object is single-use (disconnect() is final). A loss of the room after connecting is
// reported once through onDisconnected.
//
// Threads: main thread only; the room client delivers completions and events there. Remote
// audio goes from the client's thread straight to the receivers; this object only wires it.
#pragma once

#include "Velmora/calls/ReturnTokenAPI.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/platform/RoomClient.h"
#include "base/Error.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

class VoiceLinePlayer;
class ReturnVideoReceiver;

class LiveKitReturn : public RoomDelegate, public std::enable_shared_from_this<LiveKitReturn> {
public:
    static constexpr const char* microphoneName = "return-voice";

    /// Obtains the room's credentials (ReturnTokenAPI::fetch against the web API).
    using TokenSource = std::function<void(const std::string& code, const std::optional<std::string>& deviceToken,
                                           const std::optional<std::string>& clientNonce,
                                           std::function<void(Result<ReturnTokenAPI::Credentials>)> done)>;

    struct Allowed {
        std::shared_ptr<VoiceLinePlayer> audio;
        std::shared_ptr<ReturnVideoReceiver> video;
        std::shared_ptr<RoomRemoteTrack> track; // the audio track feeding `audio`
    };

    static std::shared_ptr<LiveKitReturn> create(std::shared_ptr<RoomClient> room, TokenSource tokens);
    ~LiveKitReturn() override;

    /// Fetches credentials, sets up the client's audio and joins. `deviceToken` on the
    /// camera, `request` (the join request id, the viewer's nonce) on a viewer.
    void connect(const std::string& code, const std::optional<std::string>& deviceToken,
                 const std::optional<std::string>& request, std::function<void(Result<void>)> done);
    /// Publishes the app-audio track "return-voice" once.
    void publishMicrophone(std::function<void(Result<void>)> done);
    /// Publishes `track` as the camera, in place of any other track's publication; the same
    /// track again answers at once.
    void publishCamera(std::shared_ptr<RoomLocalVideoTrack> track, std::function<void(Result<void>)> done);
    /// Withdraws the camera's publication, also one still on its way (when it lands).
    void unpublishCamera();

    /// Grants `identity`: its microphone and camera are subscribed and wired to the receivers.
    void allow(const std::string& identity, std::shared_ptr<VoiceLinePlayer> audio,
               std::shared_ptr<ReturnVideoReceiver> video);
    /// Applies the subscription rule and wires received tracks.
    void reconcile();
    /// Withdraws `identity`: stops its receiver, clears its picture, unsubscribes its tracks.
    void removeAllowed(const std::string& identity);
    /// Leaves the room in the background; final.
    void disconnect();

    bool stopped() const { return stopped_; }
    bool isConnected() const { return room_->isConnected(); }
    const std::map<std::string, Allowed>& allowed() const { return allowed_; }
    const std::set<std::string>& subscriptions() const { return subscriptions_; }
    RoomClient& room() { return *room_; }

    /// The room was lost while not stopped, or a subscription change failed.
    std::function<void()> onDisconnected;

    static RoomConnectOptions connectOptions();
    static RoomAudioSettings audioSettings();

    // RoomDelegate
    void trackPublished(const std::shared_ptr<RoomRemoteParticipant>& participant,
                        const std::shared_ptr<RoomRemotePublication>& publication) override;
    void trackSubscribed(const std::shared_ptr<RoomRemoteParticipant>& participant,
                         const std::shared_ptr<RoomRemotePublication>& publication) override;
    void trackUnsubscribed(const std::shared_ptr<RoomRemoteParticipant>& participant,
                           const std::shared_ptr<RoomRemotePublication>& publication) override;
    void disconnected(const std::optional<Error>& error) override;

private:
    LiveKitReturn(std::shared_ptr<RoomClient> room, TokenSource tokens);
    void subscriptionFailed();

    std::shared_ptr<RoomClient> room_;
    TokenSource tokens_;
    bool stopped_ = false;
    bool lost_ = false; // onDisconnected has been called
    std::shared_ptr<RoomLocalPublication> camera_;
    std::shared_ptr<RoomLocalPublication> microphone_;
    bool publishingMicrophone_ = false;
    std::vector<std::function<void(Result<void>)>> microphoneWaiters_;
    std::shared_ptr<RoomLocalVideoTrack> cameraTrack_; // the track published or on its way
    RunGeneration cameraRun_;                            // each publish and unpublish advances it
    std::map<std::string, Allowed> allowed_;
    std::set<std::string> subscriptions_;
};

} // namespace velmora
