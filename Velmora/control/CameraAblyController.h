// The camera's one session on the realtime messaging service: its client and its channel
// "kivo:camera:" + room, where it is present as the camera, keeps the roster of viewers,
// hands the control lease to one operator at a time, obeys the holder's stream commands,
// answers status requests, runs the live stream and publishes its state and control state.
// In a shared session it also carries the viewers' back channels: its own talkback and open
// voice, and the app's two-way call (its lobby and the camera's call media).
//
// The app creates one and keeps it; screens read its state, and the camera screen fills its
// handler slots (`handlers`). The code is split by concern: the session and routing
// (CameraAblyController.cpp), remote commands (+Commands), the live stream and its settings
// (+Stream), state publishing (+State), the two-way call's lobby (+Call) and studio takes
// (+Takes); the command executor, the lease, the state publisher and the call media are
// classes of their own.
//
// Threads: main thread only. The messaging client's callbacks arrive on the main queue; each
// checks that the controller and the client or channel it belongs to are still current. The
// lease check, the publish debounce and the command waits are Timers on the main queue.
#pragma once

#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/control/CameraCallMedia.h"
#include "Velmora/control/CameraChannelAudio.h"
#include "Velmora/control/CameraCommandExecutor.h"
#include "Velmora/control/CameraControlHandlers.h"
#include "Velmora/control/CameraSharingState.h"
#include "Velmora/control/CameraStatePublisher.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/control/CaptureContext.h"
#include "Velmora/control/ControlLease.h"
#include "Velmora/control/KeepAwake.h"
#include "Velmora/control/ScreenSourceContext.h"
#include "Velmora/control/StudioRoster.h"
#include "Velmora/control/TransportPresenceEmitter.h"
#include "Velmora/control/ViewerPresenceRoster.h"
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
class StudioTakes;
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
    enum class HDRFormat { hlg, pq, log };

    static constexpr const char* streamQualityKey = "kivo_camera_stream_quality_v3";
    static constexpr const char* streamCodecKey = "kivo_camera_stream_codec";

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
    void setStreamingQuality(StreamingQualityPreset quality);
    /// Switches HDR transport off (switching it on comes from the screen capture's report).
    void setHLGEnabled(bool enabled);
    void toggleAudioMute();
    /// Switches the stream's source between the camera (false) and the screen (true); not
    /// while streaming. HDR transport follows what the screen capture reports.
    void setScreenSource(bool enabled);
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
    void updateSharedSession(std::optional<std::string> streamId, bool shared);
    /// Ends a shared session: talkback and voice off, ending, lease ended, stream stopped.
    void stopStreaming();
    /// Pauses a live shared session (stops the stream, keeps the session).
    void pauseSharing();
    /// The share is closed on the server: ending becomes ended.
    void markSharingEnded();
    /// The camera screen's shared-camera switch: off sends black in place of the camera.
    void setSharedCameraEnabled(bool enabled);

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
    bool isScreenSource() const { return isScreenSource_; }
    /// The LAN output switch: off at every start (it never survives a restart).
    bool isVelmoraAVEnabled() const { return isVelmoraAVEnabled_; }
    const VelmoraAVState& velmoraAVState() const { return velmoraAVState_; }
    bool isHLGEnabled() const { return isHLGEnabled_; }
    HDRFormat hdrFormat() const { return hdrFormat_; }
    StreamingQualityPreset streamingQuality() const { return streamingQuality_; }
    StreamingVideoCodec streamingVideoCodec() const { return streamingVideoCodec_; }
    bool streamStartedRemotely() const { return streamStartedRemotely_; }
    const std::optional<std::string>& streamStartError() const { return streamStartError_; }
    const std::optional<std::string>& hdrAvailabilityNotice() const { return hdrAvailabilityNotice_; }
    const std::optional<std::int64_t>& recordingCountdownRemaining() const { return recordingCountdownRemaining_; }
    /// The recording clock: "00:00" when idle, "mm:ss", from an hour on "hh:mm:ss".
    const std::string& recordingTimeText() const { return recordingTimeText_; }
    const std::optional<CameraSharingState>& sharingState() const { return sharingState_; }
    bool isSharedCameraEnabled() const { return isSharedCameraEnabled_; }
    const std::optional<std::string>& redeemedStreamId() const { return redeemedStreamId_; }
    const std::string& devicePin() const { return devicePin_; }
    bool hasEnteredWatchPresence() const { return hasEnteredWatchPresence_; }
    const StudioRoster& studio() const { return studio_; }
    int viewerCount() const { return viewerCount_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& roomName() const { return roomName_; }
    const ControlLease& lease() const { return lease_; }
    const TransportPresenceEmitter& transportPresence() const { return transportPresence_; }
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
    const std::string& callClientId() const { return callClientId_; }
    const CameraCommandExecutor& executor() const { return executor_; }
    /// The running stream's configuration; null when stopped.
    const SRTConfig* liveConfig() const { return liveConfig_.get(); }
    /// The stream's path on the media server, percent-encoded; empty when there is none.
    std::string streamPath() const;

    /// "hdrFormat": "hlg" and "log" give hlg; "pq", none or anything else pq.
    static HDRFormat loadHDRFormat(const UserDefaults& defaults);
    /// HDR transport from the screen with its stored HDR mode PQ.
    bool usesScreenPQ() const;

private:
    // Session and routing.
    void makeTalkback();
    void makeVoice();
    // Studio takes (+Takes).
    void startStudioRecording();
    void startStudioTake();
    void stopStudioTake();
    // The two-way call's lobby (+Call).
    void openCallLobby();
    void closeCallLobby();
    void endProducerTurnOutsideLease();
    void handleConnectionState(int state);
    void handleChannelAttached();
    void handleChannelMessage(const ably::Message& message);
    void refreshPresence();
    // Studio roster and watch presence.
    void joinStudioAndWatchChannels();
    void updateWatchPresence();
    void leaveWatchPresence();
    // Remote commands.
    void handleStreamCommand(const ably::Message& message);
    CameraCommandExecutor::Host executorHost();
    // The live stream.
    void startStream();
    void stopLiveStream();
    void applyLiveQuality(StreamingQualityPreset quality);
    int frameRateFor(StreamingQualityPreset quality) const;
    /// Holds the computer awake exactly while streaming.
    void updateKeepAwake();
    /// Announces the transport as it now is to the tenant's transport presence.
    void updateTransportPresence();
    // The recording clock (a 1 s timer while recording; a tick only updates the text).
    void startRecordingTimer();
    void stopRecordingTimer(bool reset);
    void updateRecordingTimeText();
    void applyCurrentCaptureState() { applyCaptureState(deps_.capture->currentState()); }
    // Publishing.
    void publishControlState();
    void publishAuthResult(bool approved, const PendingControllerAuthRequest& request);
    void publishConnected();
    std::pair<nlohmann::json, std::string> buildState();
    /// The playback address of the stream; empty when there is no stream path.
    std::string whepURL() const;
    std::int64_t nowMillis() const;

    Dependencies deps_;
    Clock& clock_;
    UserDefaults& defaults_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<TalkbackController> talkback_;
    std::shared_ptr<OpenVoiceController> voice_;
    std::optional<std::string> shareCode_;
    std::shared_ptr<CameraCallMedia> callMedia_;
    std::unique_ptr<ably::Realtime> callClient_;
    std::shared_ptr<ably::Channel> callChannel_;
    std::string callClientId_;
    bool startedStudioTake_ = false; // the running take was started with the local recording
    std::shared_ptr<CallWaveSignal> sharedWave_;
    std::unique_ptr<ably::Realtime> client_;
    std::shared_ptr<ably::Channel> channel_;
    std::shared_ptr<ably::Channel> studioChannel_;
    std::shared_ptr<ably::Channel> watchChannel_;
    std::string devicePin_;
    bool hasEnteredWatchPresence_ = false;
    bool isHoldingAwake_ = false;
    std::string clientId_;
    std::string roomName_;
    bool isConnected_ = false;
    bool hasAttachedChannel_ = false;
    bool isCaptureReady_ = false;
    bool isStreaming_ = false;
    bool isRecording_ = false;
    bool isAudioMuted_ = false;
    bool isScreenSource_ = false;
    bool isVelmoraAVEnabled_ = false;
    VelmoraAVState velmoraAVState_;
    bool isHLGEnabled_ = false;
    bool isSharedCameraEnabled_ = true;
    HDRFormat hdrFormat_;
    StreamingQualityPreset streamingQuality_;
    StreamingVideoCodec streamingVideoCodec_;
    bool streamStartedRemotely_ = false;
    std::optional<std::string> streamStartError_;
    std::optional<std::string> hdrAvailabilityNotice_;
    std::optional<std::int64_t> recordingCountdownRemaining_;
    std::optional<Clock::TimePoint> recordingStartedAt_;
    std::unique_ptr<Timer> recordingTimer_;
    std::string recordingTimeText_ = "00:00";
    std::optional<std::string> redeemedStreamId_;
    std::optional<CameraSharingState> sharingState_;
    std::unique_ptr<SRTConfig> liveConfig_;
    ViewerPresenceRoster viewerPresence_;
    int viewerCount_ = 0;
    std::uint64_t presenceRevision_ = 0;
    ControlLease lease_;
    CameraStatePublisher statePublisher_;
    StudioRoster studio_;
    CameraCommandExecutor executor_;
    TransportPresenceEmitter transportPresence_;
};

} // namespace velmora
