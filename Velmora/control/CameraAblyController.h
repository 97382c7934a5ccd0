// The camera's one session on the realtime messaging service: its client and its channel
// "kivo:camera:" + room, where it is present as the camera, keeps the roster of viewers,
// hands the control lease to one operator at a time, obeys the holder's stream commands,
// answers status requests, runs the live stream and publishes its state and control state.
// In a shared session it also carries the viewers' back channels: its own talkback and open
// voice, and the app's two-way call (its lobby and the camera's call media).
//
// The app creates one and keeps it; screens read its state, and the camera screen fills its
// handler slots (`handlers`). This class is the session, the routing of the channel's
// messages and the wiring of its parts, each a class of its own that it owns: the live
// stream (LiveStream), the shared session (SharedSession), the call's lobby (CallLobby), the
// watch presence (WatchPresence), the recording clock (RecordingClock), studio takes
// (StudioTakeRunner), the studio roster, the command executor, the lease and the state
// publisher. It mirrors the capture coordinator's state and tells each part what follows.
//
// Threads: main thread only. The messaging client's callbacks arrive on the main queue; each
// checks that the controller and the client or channel it belongs to are still current. The
// lease check, the publish debounce and the command waits are Timers on the main queue.
#pragma once

#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/control/CallLobby.h"
#include "Velmora/control/CameraCallMedia.h"
#include "Velmora/control/CameraChannelAudio.h"
#include "Velmora/control/CameraCommandExecutor.h"
#include "Velmora/control/CameraControlHandlers.h"
#include "Velmora/control/CameraStatePublisher.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/control/CaptureContext.h"
#include "Velmora/control/ControlLease.h"
#include "Velmora/control/KeepAwake.h"
#include "Velmora/control/LiveStream.h"
#include "Velmora/control/RecordingClock.h"
#include "Velmora/control/ScreenSourceContext.h"
#include "Velmora/control/SharedSession.h"
#include "Velmora/control/StudioRoster.h"
#include "Velmora/control/StudioTakeRunner.h"
#include "Velmora/control/TransportPresenceEmitter.h"
#include "Velmora/control/ViewerPresenceRoster.h"
#include "Velmora/control/WatchPresence.h"
#include "Velmora/platform/ably/OwnPresence.h"
#include "Velmora/sessions/CameraSharingState.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/Timer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CallWaveSignal;
class TwoWayCamera;

namespace ably {
class Realtime;
class Channel;
struct ClientOptions;
struct Message;
struct PresenceMessage;
} // namespace ably

struct SRTConfig;
class UserDefaults;
enum class StreamingQualityPreset;
enum class StreamingVideoCodec;

class CameraAblyController {
public:
    struct Dependencies {
        Clock* clock = &Clock::system();
        /// Runs work on the main thread (the main queue's poster in the app).
        Timer::Executor mainExecutor;
        /// The capture coordinator; required.
        std::shared_ptr<CaptureContext> capture;
        /// The settings store (the user's own when null).
        UserDefaults* defaults = nullptr;
        /// The screen's stored HDR mode is PQ (none: the stored "velmora.screenHDR" says).
        std::function<bool()> screenHDRIsPQ;
        /// Asks whether the machine encodes HEVC in hardware; answers on the main thread, at
        /// once when known (none: the process's check of the render device, through
        /// `mainExecutor`).
        std::function<void(std::function<void(bool)>)> hardwareEncodesHEVC;
        /// Stops the LAN output when the live stream stops (may be empty: no LAN output).
        std::function<void()> stopLANOutput;
        /// The screen as the stream's source (may be null: the camera only).
        std::shared_ptr<ScreenSourceContext> screen;
        /// Talkback and open voice, taking part in shared sessions (each may be null). Without
        /// one the controller makes its own (below).
        std::shared_ptr<CameraChannelAudio> talkback;
        std::shared_ptr<CameraChannelAudio> voice;
        /// Holds the computer awake while streaming (may be null).
        std::shared_ptr<KeepAwake> keepAwake;
        /// The six-digit code viewers type to find this camera; a random one when empty.
        std::string devicePin;
        /// Adjusts each new stream's configuration (tests point it at a local relay).
        std::function<void(SRTConfig&)> adjustStreamConfig;
        /// Adjusts the client's options (tests point it at a local server).
        std::function<void(ably::ClientOptions&)> adjustClientOptions;
        /// Adjusts the surroundings of the controller's own talkback before it is made (tests
        /// give it their own turn audio and output route).
        std::function<void(TalkbackController::Environment&)> adjustTalkback;
        /// The same for the controller's own open voice (tests give it a scripted room).
        std::function<void(OpenVoiceController::Environment&)> adjustVoice;
        /// The app's two-way call (may be null: no calls). While a shared session is connected
        /// the controller keeps the call's lobby open on the camera channel, as the host, on a
        /// messaging connection of the call's own, and gives a call the camera's media.
        std::shared_ptr<TwoWayCamera> twoWayCall;
        /// The call's media surroundings (tests give it their own call audio and player).
        CameraCallMedia::Environment callMedia;
        /// The app's studio recording (may be null: no studio takes). The controller makes it
        /// the capture's recording sink, keeps its stream id current, runs a take while the
        /// camera records in a studio session (a stream id "<studio>/<camera>"), sweeps
        /// finished staging at start-up and resumes interrupted uploads of that studio.
        std::shared_ptr<StudioTakes> studioTakes;
        /// The transport presence's key (none: AblyConfiguration::apiKey()) and its link
        /// (none: a messaging client of its own).
        std::optional<std::string> transportPresenceKey;
        TransportPresenceLinkFactory makeTransportPresenceLink;
        /// Offers a finished local recording to the user to keep (the app's clip saver); `done`
        /// tells whether it was saved. None: the clip stays where the recorder left it.
        std::function<void(const std::filesystem::path& clip, std::function<void(bool saved)> done)> saveClip;
    };

    /// The stored HDR format ("hdrFormat"); only shown and published.
    using HDRFormat = LiveStream::HDRFormat;

    static constexpr const char* streamQualityKey = LiveStream::streamQualityKey;
    static constexpr const char* streamCodecKey = LiveStream::streamCodecKey;

    explicit CameraAblyController(Dependencies dependencies);
    ~CameraAblyController();
    CameraAblyController(const CameraAblyController&) = delete;
    CameraAblyController& operator=(const CameraAblyController&) = delete;

    /// Joins the room (disconnecting first); an empty room does nothing.
    void connect(const std::string& room);
    /// Leaves presence, ends control and the stream, and closes the client.
    void disconnect();

    // The camera screen's controls.
    void approveControllerRequest() { lease_.approve(); }
    void denyControllerRequest() { lease_.deny(); }
    void endControl(const std::string& reason) { lease_.endControl(reason); }
    /// The local start/stop control: ends any operator lease.
    void toggleStreaming();
    /// Changes and stores the quality preset; live while streaming. Locked while recording.
    void setStreamingQuality(StreamingQualityPreset quality) { stream_.setQuality(quality); }
    /// Switches HDR transport off (switching it on comes from the screen capture's report).
    void setHLGEnabled(bool enabled) { stream_.setHLGEnabled(enabled); }
    void toggleAudioMute();
    /// Switches the stream's source between the camera (false) and the screen (true); not
    /// while streaming. HDR transport follows what the screen capture reports.
    void setScreenSource(bool enabled) { stream_.setScreenSource(enabled); }
    /// The camera's local recording (the record key): the finished movie is offered through
    /// `saveClip`, and in a studio session a take runs along.
    /// A stop while the start is still under way (not yet reported) ends it: the capture
    /// cancels it, or it is stopped as soon as it reports, and no take starts for it.
    void startRecording();
    void stopRecording();
    /// A start asked for and not yet reported (the capture begins with its next picture).
    bool isRecordingStarting() const { return recordingStart_ == RecordingStart::starting; }
    /// The camera screen's recording countdown (seconds left), none when it shows none.
    void setRecordingCountdownRemaining(std::optional<std::int64_t> seconds);

    /// The camera screen's handler slots; status requests and commands are carried out only
    /// while `getCaptureSession` is installed.
    CameraControlHandlers handlers;
    /// "<name> joined" and "<name> left".
    std::function<void(const std::string&)> onViewerPresenceNotice;

    void setRedeemedStreamId(std::optional<std::string> id);
    /// The share's code and the device token open voice proves the camera with (none: no share).
    /// The code is also the two-way call's host code.
    void setVoiceShare(std::optional<std::string> shareCode, std::optional<std::string> sourceDeviceToken);

    // The shared session.
    /// Adopts the session record's stream id and shared flag (none, false without a record);
    /// always starts a new control session.
    void updateSharedSession(std::optional<std::string> streamId, bool shared)
    {
        sharing_.adopt(std::move(streamId), shared);
    }
    /// Ends a shared session: talkback and voice off, ending, lease ended, stream stopped.
    void stopStreaming() { sharing_.stop(); }
    /// Pauses a live shared session (stops the stream, keeps the session).
    void pauseSharing() { sharing_.pause(); }
    /// The capture refused a recording start (`why`, plain text): no start is under way any
    /// more, and the camera screen says why.
    void recordingRefused(const std::string& why);
    /// The capture gave its stream up for good (nothing reached the media server): a shared
    /// session shows it paused, not reconnecting.
    void streamAbandoned() { sharing_.streamAbandoned(); }
    /// The share is closed on the server: ending becomes ended.
    void markSharingEnded() { sharing_.markEnded(); }
    /// The camera screen's shared-camera switch: off sends black in place of the camera.
    void setSharedCameraEnabled(bool enabled) { sharing_.setCameraEnabled(enabled); }

    /// Mirrors the capture coordinator's state into the published flags and republishes.
    void applyCaptureState(const CaptureContext::State& state);
    /// Attaches the capture coordinator to the camera screen's session and applies its state.
    void syncCaptureContext();
    /// A local recording ended: its movie file, or why it failed (the coordinator's report,
    /// on the main thread).
    void handleRecordingFinished(const Result<std::filesystem::path>& result);
    void publishCameraState(bool force) { statePublisher_.publish(force); }
    void schedulePublish() { statePublisher_.schedule(); }
    /// The command executor (the whole camera-command vocabulary).
    void handleCameraCommand(const std::string& type, const nlohmann::json& data)
    {
        executor_.handleCameraCommand(type, data);
    }

    bool isConnected() const { return isConnected_; }
    bool hasAttachedChannel() const { return hasAttachedChannel_; }
    bool isCaptureReady() const { return isCaptureReady_; }
    bool isStreaming() const { return isStreaming_; }
    bool isRecording() const { return isRecording_; }
    bool isAudioMuted() const { return isAudioMuted_; }
    bool isScreenSource() const { return stream_.isScreenSource(); }
    /// The LAN output switch: off at every start (it never survives a restart).
    bool isVelmoraAVEnabled() const { return isVelmoraAVEnabled_; }
    const VelmoraAVState& velmoraAVState() const { return velmoraAVState_; }
    bool isHLGEnabled() const { return stream_.isHLGEnabled(); }
    HDRFormat hdrFormat() const { return stream_.hdrFormat(); }
    StreamingQualityPreset streamingQuality() const { return stream_.quality(); }
    StreamingVideoCodec streamingVideoCodec() const { return stream_.videoCodec(); }
    bool streamStartedRemotely() const { return streamStartedRemotely_; }
    const std::optional<std::string>& streamStartError() const { return stream_.startError(); }
    const std::optional<std::string>& hdrAvailabilityNotice() const { return stream_.hdrAvailabilityNotice(); }
    const std::optional<std::int64_t>& recordingCountdownRemaining() const { return recordingCountdownRemaining_; }
    /// The recording clock: "00:00" when idle, "mm:ss", from an hour on "hh:mm:ss".
    const std::string& recordingTimeText() const { return recordingClock_.text(); }
    const std::optional<CameraSharingState>& sharingState() const { return sharing_.state(); }
    bool isSharedCameraEnabled() const { return sharing_.isCameraEnabled(); }
    const std::optional<std::string>& redeemedStreamId() const { return redeemedStreamId_; }
    const std::string& devicePin() const { return watch_.devicePin(); }
    bool hasEnteredWatchPresence() const { return watch_.hasEntered(); }
    const StudioRoster& studio() const { return studio_; }
    int viewerCount() const { return viewerCount_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& roomName() const { return roomName_; }
    const ControlLease& lease() const { return lease_; }
    const TransportPresenceEmitter& transportPresence() const { return stream_.transportPresence(); }
    /// The microphone's wave for the call wave and the live badge (fed on the capture queue).
    const std::shared_ptr<CallWaveSignal>& sharedWave() const { return sharedWave_; }
    /// The camera's own talkback (for the camera screen's talkback status); null when the
    /// dependencies brought one.
    const std::shared_ptr<TalkbackController>& talkbackController() const { return talkback_; }
    /// The camera's own open voice (for the camera screen's status and the shell's share code);
    /// null when the dependencies brought one.
    const std::shared_ptr<OpenVoiceController>& voice() const { return voice_; }
    /// The call's media; null without a two-way call.
    const std::shared_ptr<CameraCallMedia>& callMedia() const { return callMedia_; }
    /// The call lobby's own messaging client id; empty while the lobby is closed.
    const std::string& callClientId() const { return callLobby_.clientId(); }
    const CameraCommandExecutor& executor() const { return executor_; }
    /// The running stream's configuration; null when stopped.
    const SRTConfig* liveConfig() const { return stream_.config(); }
    /// The stream's path on the media server, percent-encoded; empty when there is none.
    std::string streamPath() const { return stream_.path(); }

    /// "hdrFormat": "hlg" and "log" give hlg; "pq", none or anything else pq.
    static HDRFormat loadHDRFormat(const UserDefaults& defaults) { return LiveStream::loadHDRFormat(defaults); }
    /// HDR transport from the screen with its stored HDR mode PQ.
    bool usesScreenPQ() const { return stream_.usesScreenPQ(); }

private:
    // Session and routing.
    void makeTalkback();
    void makeVoice();
    void endProducerTurnOutsideLease();
    void handleConnectionState(int state);
    void handleChannelAttached();
    void handleChannelMessage(const ably::Message& message);
    void refreshPresence();
    /// The studio roster's channel, where a studio finds this camera.
    void joinStudioChannel();
    /// Opens the call's lobby while a shared session's channel is attached.
    void openCallLobby();
    /// The camera's presence on its channel: its role, control session and call lobby.
    nlohmann::json cameraPresenceData() const;
    /// The call lobby's connection is `connectionId` ("" once closed): named in our presence.
    void vouchForCallLobby(const std::string& connectionId);
    void updateWatchPresence();
    /// The lease-gated stream commands of the operator.
    void handleStreamCommand(const ably::Message& message);
    // What each part needs of the controller.
    CameraCommandExecutor::Host executorHost();
    LiveStream::Host streamHost();
    SharedSession::Host sharingHost();
    void applyCurrentCaptureState() { applyCaptureState(deps_.capture->currentState()); }
    // Publishing: "camera:state" (built here, debounced by the state publisher),
    // "camera:controlState", "controller:authResult" and "camera:connected".
    void publishControlState();
    void publishAuthResult(bool approved, const PendingControllerAuthRequest& request);
    void publishConnected();
    std::pair<nlohmann::json, std::string> buildState();
    std::int64_t nowMillis() const;

    Dependencies deps_;
    Clock& clock_;
    UserDefaults& defaults_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<TalkbackController> talkback_;
    std::shared_ptr<OpenVoiceController> voice_;
    std::optional<std::string> shareCode_;
    std::shared_ptr<CameraCallMedia> callMedia_;
    std::shared_ptr<CallWaveSignal> sharedWave_;
    std::unique_ptr<ably::Realtime> client_;
    std::shared_ptr<ably::Channel> channel_;
    std::shared_ptr<ably::Channel> studioChannel_;
    std::string clientId_;
    std::string roomName_;
    bool isConnected_ = false;
    bool hasAttachedChannel_ = false;
    bool isCaptureReady_ = false;
    bool isStreaming_ = false;
    bool isRecording_ = false;
    // The local recording's start between the request and the capture's report.
    enum class RecordingStart { none, starting, stopped };
    RecordingStart recordingStart_ = RecordingStart::none;
    bool isAudioMuted_ = false;
    bool isVelmoraAVEnabled_ = false;
    VelmoraAVState velmoraAVState_;
    bool streamStartedRemotely_ = false;
    std::optional<std::int64_t> recordingCountdownRemaining_;
    std::optional<std::string> redeemedStreamId_;
    ViewerPresenceRoster viewerPresence_;
    int viewerCount_ = 0;
    std::uint64_t presenceRevision_ = 0;
    ControlLease lease_;
    CameraStatePublisher statePublisher_;
    StudioRoster studio_;
    CameraCommandExecutor executor_;
    SharedSession sharing_;
    CallLobby callLobby_;
    /// The call lobby's connection id, which the camera's presence names ("" without a lobby).
    std::string callConnection_;
    WatchPresence watch_;
    /// The camera's presence on its room's channel, sent again while the service refuses it.
    ably::OwnPresence ownPresence_;
    RecordingClock recordingClock_;
    /// Present when the app has studio takes.
    std::optional<StudioTakeRunner> takes_;
    LiveStream stream_;
};

} // namespace velmora
