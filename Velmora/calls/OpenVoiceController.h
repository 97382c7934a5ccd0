// Open voice between a camera and the people watching it: up to four viewers may speak to
// the camera at once, each on a line of their own, and may show their own camera too. The
// signalling runs on the camera channel under "camera:voice"; the media travels through the
// return-media room (LiveKitReturn), where each admitted viewer publishes its microphone and
// the camera subscribes to exactly the viewers it admitted, playing each through its own
// ReturnAudioReceiver.
//
// One class serves both ends: `source` on the camera (owned by the camera's messaging
// controller, which attaches it when it connects), `viewer` on a watching client (owned by
// the viewer's chat controller).
//
// A viewer keeps the camera it found first (its client id and connection id) and ignores
// "camera" presence from any other connection until that one leaves, so a later member
// calling itself a camera cannot take over the viewer's back channel. The camera in turn
// binds each line to the client id and connection that asked for it: the line's request id
// travels to every member in the grant, and anyone with the key may claim a client id, but
// no one can send from another's connection. A viewer that comes back on a new connection
// (one the service could not resume) asks again from there: its request waits until the old
// line has ended (its connection's presence left) or missed two heartbeats, then takes the
// line's place, so the rejoin does not wait for the old line's timeout.
//
// Threads: main thread only. Channel callbacks, the 0.25 s tick (a Timer on the injected
// clock), permission answers, the receivers' level callbacks and the room's completions all
// reach it on the main thread and re-check that the controller, the channel, the request or
// the room they were meant for are still current. A viewer's microphone and return camera
// open and close on their own queues (each waits on PipeWire); their answers come back on the
// main thread the same way.
#pragma once

#include "Velmora/calls/ChannelAttachment.h"
#include "Velmora/calls/MessagingChannel.h"
#include "Velmora/media/RunGeneration.h"
#include "base/Clock.h"
#include "base/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CaptureSession;
class LiveKitReturn;
class ReturnCamera;
class ReturnVideoReceiver;
class ReturnVideoSender;
class SRTPlayer;
class VoiceLinePlayer;
class VoiceSender;

class OpenVoiceController : public std::enable_shared_from_this<OpenVoiceController> {
public:
    enum class Role { source, viewer };

    static constexpr const char* messageName = "camera:voice";
    static constexpr int maximumLines = 4;
    static constexpr double listedTimeout = 8.0;
    static constexpr double admittedTimeout = 25.0;
    static constexpr double talkingWindow = 0.4;
    static constexpr float talkingLevel = 0.04f;
    static constexpr double freshness = 10.0;
    static constexpr double joinTimeout = 25.0;
    static constexpr std::size_t nameLimit = 40;
    static constexpr Clock::Duration tickInterval = std::chrono::milliseconds(250);
    /// A joined viewer's heartbeats come this often (every eighth quarter second).
    static constexpr double heartbeatInterval = 2.0;
    /// A line silent this long (two heartbeats missed) gives way to its viewer's request from
    /// another connection: the viewer came back on a new one.
    static constexpr double silentLine = 2 * heartbeatInterval + 0.5;

    struct Voice {
        std::string id;
        std::string name;
        bool muted = false;
        bool talking = false;
        bool video = false;
        bool operator==(const Voice&) const = default;
    };

    /// What the controller needs from its surroundings; every member has a working default.
    struct Environment {
        /// A new return-media room client (not connected).
        std::function<std::shared_ptr<LiveKitReturn>()> makeMedia;
        /// A new audio player for a line (not started; default: ReturnAudioReceiver).
        std::function<std::shared_ptr<VoiceLinePlayer>()> makeReceiver;
        /// A new transmitter for a viewer's line (not started; default: OpenVoiceTransmitter).
        std::function<std::shared_ptr<VoiceSender>()> makeTransmitter;
        /// The camera of a viewer's return video (default: the desktop's default camera through
        /// the program's capture device provider, DesktopReturnCamera).
        std::function<std::unique_ptr<ReturnCamera>()> makeCamera;
        /// Whether the default output is headphones.
        std::function<bool()> isHeadphoneRoute;
        /// Asks for microphone or camera access; the answer may come on any thread.
        std::function<void(std::function<void(bool granted)>)> requestMicrophone;
        std::function<void(std::function<void(bool granted)>)> requestCamera;
        /// A new request id (an upper-case UUID string).
        std::function<std::string()> makeRequestID;
    };

    static std::shared_ptr<OpenVoiceController> create(Role role, Environment environment = {},
                                                       Clock& clock = Clock::system());
    ~OpenVoiceController();

    Role role() const { return role_; }

    /// Binds to `channel`; `clientID` is this client's own id. Detaches first.
    void attach(std::shared_ptr<MessagingChannel> channel, const std::string& clientID);
    /// Ends the role's activity (sending its messages first) and undoes attach().
    void detach();
    /// The messaging connection is up (true) or not.
    void setConnected(bool connected);

    // Camera
    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }
    void setShareCode(std::optional<std::string> code) { shareCode_ = std::move(code); }
    void setSourceDeviceToken(std::optional<std::string> token) { sourceDeviceToken_ = std::move(token); }
    const std::optional<std::string>& shareCode() const { return shareCode_; }
    void endVoice(const std::string& id);
    void endAllVoices();
    void publishStatus();
    const std::vector<Voice>& voices() const { return voices_; }
    const std::optional<std::string>& micNote() const { return micNote_; }
    /// The line of `id`: its slot and receivers (tests and views).
    struct LineView {
        int slot = 0;
        std::string request;
        std::shared_ptr<VoiceLinePlayer> receiver;
        std::shared_ptr<ReturnVideoReceiver> video;
        /// The messaging connection the line was granted to.
        std::string connection;
    };
    std::optional<LineView> line(const std::string& id) const;
    std::size_t lineCount() const { return lines_.size(); }

    // Viewer
    void join(const std::string& name, std::weak_ptr<SRTPlayer> player = {});
    void leave();
    void setMuted(bool muted);
    void setCameraOn(bool on);
    bool available() const { return available_; }
    bool joined() const { return joined_; }
    bool connecting() const { return connecting_; }
    bool muted() const { return muted_; }
    bool cameraOn() const { return cameraOn_; }
    bool cameraAvailable() const { return cameraAvailable_; }
    std::shared_ptr<CaptureSession> selfView() const { return selfView_; }
    bool cameraShown() const;
    const std::optional<std::string>& status() const { return status_; }
    const std::optional<std::string>& processing() const { return processing_; }
    const std::optional<std::string>& sourceID() const { return sourceID_; }
    const std::optional<std::string>& requestID() const { return requestID_; }

    /// The room client of the session, if any.
    const std::shared_ptr<LiveKitReturn>& media() const { return media_; }

    /// Published state changed (for the views).
    std::function<void()> onChange;

    /// Runs one 0.25 s tick (the timer calls it).
    void tick();

private:
    struct Line {
        std::shared_ptr<VoiceLinePlayer> receiver;
        std::string request;
        Clock::TimePoint lastSeen;
        std::shared_ptr<ReturnVideoReceiver> video;
        int slot = 0;
        /// The messaging connection the line was asked for on: its heartbeats and its leave
        /// count only from there.
        std::string connection;
    };
    using MediaDone = std::function<void(Result<std::shared_ptr<LiveKitReturn>>)>;

    OpenVoiceController(Role role, Environment environment, Clock& clock);

    void handle(const MessagingChannel::Received& message);
    void handleSource(const nlohmann::json& data, const std::string& sender, const std::string& connection,
                      const std::string& action);
    void handleSourcePresence(const MessagingChannel::Member& member);
    /// Admits the requests waiting for a line their viewer held on another connection, once
    /// that line has ended or fallen silent.
    void takeOverSilentLines();
    void admit(const nlohmann::json& data, const std::string& sender, const std::string& connection);
    void completeAdmission(const std::string& sender, const std::string& request,
                           std::shared_ptr<VoiceLinePlayer> receiver, std::shared_ptr<ReturnVideoReceiver> video,
                           std::string name);
    /// Grants the admitted line whose player started: the room takes its audio and video.
    void grantLine(const std::shared_ptr<LiveKitReturn>& room, const std::string& sender, const std::string& request,
                   const std::shared_ptr<VoiceLinePlayer>& receiver, const std::shared_ptr<ReturnVideoReceiver>& video,
                   const std::string& name);
    void removeLine(const std::string& id);
    void deny(const std::string& to, const std::string& request, const char* reason);
    void handleViewer(const nlohmann::json& data, const std::string& sender, const std::string& connection,
                      const std::string& action);
    void handleMembers(const std::vector<MessagingChannel::Member>& members);
    void handlePresence(const MessagingChannel::Member& member);
    void startReturnMedia();
    void updateReturnCamera();
    /// Stops the voice's transmitter, also one still opening its devices.
    void stopTransmitters();
    /// Ends the return camera's run: a start under way, or the camera shown (then true).
    bool stopReturnCamera();
    void returnCameraFailed(const std::shared_ptr<LiveKitReturn>& media);
    void cameraPermission(bool granted, RunGeneration::Ticket run, std::weak_ptr<LiveKitReturn> room);
    void sendHeartbeat();
    void applyMuted();
    void ensureMedia(MediaDone done);
    void closeMedia();
    void roomLost(const std::shared_ptr<LiveKitReturn>& room);
    void publish(const std::string& action, nlohmann::json payload);
    double wallSeconds() const;
    void changed();

    const Role role_;
    Environment environment_;
    Clock& clock_;

    bool enabled_ = true;
    std::vector<Voice> voices_;
    std::optional<std::string> micNote_;
    bool available_ = false;
    bool joined_ = false;
    bool connecting_ = false;
    bool muted_ = false;
    bool cameraOn_ = false;
    bool cameraAvailable_ = false;
    std::shared_ptr<CaptureSession> selfView_;
    std::optional<std::string> status_;
    std::optional<std::string> processing_;

    ChannelAttachment attachment_; // the channel, its listeners and the tick timer
    std::string clientID_;
    std::optional<std::string> sourceID_;
    std::string sourceConnection_; // the connection the camera was found on
    int cameraMaximum_ = maximumLines; // the camera's "max" from its last status
    std::map<std::string, Line> lines_;
    /// A request for a line its client id holds on another connection: a viewer back on a new
    /// connection (or someone claiming its id), answered once the held line ends or falls silent.
    struct Takeover {
        std::string request;
        std::optional<std::string> name;
        std::string connection;
        Clock::TimePoint asked;
    };
    std::map<std::string, Takeover> takeovers_;
    std::map<std::string, Clock::TimePoint> levels_;
    std::shared_ptr<VoiceSender> transmitter_;
    std::shared_ptr<VoiceSender> pendingTransmitter_; // opening its devices on its queue
    std::shared_ptr<ReturnVideoSender> videoSender_, pendingVideoSender_;
    bool cameraStarting_ = false; // a start is under way: asking, opening the camera or publishing
    /// The return camera's runs: each start and each stop advances it, so the answers of a
    /// start the user has since undone (a permission, the camera's start, the publication)
    /// find it moved on and do nothing.
    RunGeneration cameraRun_;
    std::optional<std::string> transmitterRequest_;
    std::optional<std::string> shareCode_;
    std::optional<std::string> sourceDeviceToken_;
    std::shared_ptr<LiveKitReturn> media_;
    bool mediaConnecting_ = false;
    std::vector<MediaDone> mediaWaiters_;
    std::uint64_t mediaGeneration_ = 0;
    std::weak_ptr<SRTPlayer> player_;
    std::optional<std::string> requestID_;
    std::string name_ = "Viewer";
    Clock::TimePoint joinDeadline_{};
    long long lastHeartbeatQuarter_ = -1; // the quarter-second count of the last timed heartbeat
};

} // namespace velmora
