/*
 * Connects one camera to its room's channel, routes what arrives there to the lease, the stream,
 * the recording or the studio, and publishes the resulting state. The capture context is the
 * source of truth: commands act on it, then applyCaptureState compares its state with the
 * controller's copies, and the differences drive the recording clock, the takes, the watch
 * presence and the publishing. Helper objects reach back through callbacks collected in host
 * structs. Client and channel callbacks test a lifetime token and the object they were registered
 * on, because disconnect drops both and connect makes new ones.
 */
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/calls/CallWaveSignal.h"
#include "Velmora/control/CameraChannelFeature.h"
#include "Velmora/control/CameraChannelRoute.h"
#include "Velmora/control/CameraStatePayload.h"
#include "Velmora/control/LiveStreamConfig.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/CaptureSession.h"
#include "Velmora/platform/ably/Realtime.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <random>
#include <utility>

namespace velmora {
namespace {

// Six digits with leading zeros: a draw of 42 becomes "000042". The upper bound 999999 is
// inclusive, so the text never grows longer.
std::string randomDevicePin()
{
    std::random_device source;
    return strprintf("%06d", std::uniform_int_distribution<int>(0, 999999)(source));
}

} // namespace

// Members are initialised in the order the class declares them, so deps_ has to be declared before
// those that read it. The initialisers use deps_ and not the parameter, which has been moved from.
// The hooks capture this and read the members later, when they are called. A clock is required, as
// it is dereferenced at once.
CameraAblyController::CameraAblyController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      defaults_(deps_.defaults ? *deps_.defaults : UserDefaults::standard()),
      lease_(clock_, ControlLease::Hooks{
                         [this] { return isConnected_ && hasAttachedChannel_; },
                         [this](bool approved, const PendingControllerAuthRequest& r) { publishAuthResult(approved, r); },
                         [this] {
                             // Two consequences of one lease event: the control state goes out,
                             // then a producer turn that the lease no longer covers is ended.
                             publishControlState();
                             endProducerTurnOutsideLease();
                         },
                         [this] { publishCameraState(true); },
                     }),
      statePublisher_(clock_, deps_.mainExecutor,
                      CameraStatePublisher::Hooks{
                          [this] { return hasAttachedChannel_ && !roomName_.empty(); },
                          [this] { return buildState(); },
                          [this](const nlohmann::json& data) {
                              // channel_ is empty between disconnect and the next connect.
                              if (channel_) channel_->publish("camera:state", data);
                              // The studio's roster sees every state the camera channel sees.
                              studio_.publishCameraState(data, false);
                          },
                      }),
      studio_(clock_, deps_.mainExecutor,
              StudioRoster::Hooks{
                  [this] { return buildState().first; },
                  [this](const std::string& name, const nlohmann::json& data) {
                      if (studioChannel_) studioChannel_->publish(name, data);
                  },
                  [this] { syncCaptureContext(); },
                  [this] { return redeemedStreamId_; },
                  [this] { return nowMillis(); },
              }),
      executor_(clock_, deps_.mainExecutor, handlers, executorHost()),
      sharing_(sharingHost()),
      callLobby_(clock_, deps_.mainExecutor, deps_.twoWayCall, deps_.adjustClientOptions,
                 [this](const std::string& connectionId) { vouchForCallLobby(connectionId); }),
      watch_(deps_.devicePin.empty() ? randomDevicePin() : deps_.devicePin),
      recordingClock_(clock_, deps_.mainExecutor),
      stream_(streamHost())
{
    // With an injected talkback or voice the typed pointers talkback_ and voice_ stay empty, which
    // is why setVoiceShare and endProducerTurnOutsideLease test them first.
    if (!deps_.talkback) makeTalkback();
    if (!deps_.voice) makeVoice();
    if (deps_.twoWayCall) {
        callMedia_ = CameraCallMedia::create(deps_.capture, deps_.callMedia);
        callMedia_->install(deps_.twoWayCall);
    }
    if (deps_.studioTakes) takes_.emplace(deps_.studioTakes, deps_.capture);
    // The capture queue feeds the wave; the wave outlives neither side's use of it.
    sharedWave_ = std::make_shared<CallWaveSignal>(clock_);
    // A sample that arrives after the wave is gone is dropped, and the locked pointer keeps the
    // wave alive while it takes one in.
    deps_.capture->setAudioWave([wave = std::weak_ptr<CallWaveSignal>(sharedWave_)](const SampleBuffer& sample) {
        if (auto signal = wave.lock()) signal->ingest(sample);
    });
    // The LAN output never survives a restart.
    defaults_.set("kivo_camera_velmora_av_enabled", false);
}

// Disconnecting comes first, as it still needs the capture, the stream and the channels. The
// capture is shared and may live on, so its wave callback is taken back at the end.
CameraAblyController::~CameraAblyController()
{
    disconnect();
    if (callMedia_) callMedia_->uninstall();
    takes_.reset();
    deps_.capture->setAudioWave(nullptr);
}

// Recording goes through the controller's own startRecording and stopRecording, not straight to
// the capture, so that recordingStart_ follows a remote start just as it does a local one.
CameraCommandExecutor::Host CameraAblyController::executorHost()
{
    CameraCommandExecutor::Host host;
    host.isCaptureReady = [this] { return isCaptureReady_; };
    host.isRecording = [this] { return isRecording_; };
    host.isStreaming = [this] { return isStreaming_; };
    host.isCountdownRunning = [this] { return recordingCountdownRemaining_.has_value(); };
    host.clearCountdown = [this] {
        // Read before the reset, so the caller learns whether there was a countdown to cancel; a
        // second call answers false.
        const bool was = recordingCountdownRemaining_.has_value();
        recordingCountdownRemaining_.reset();
        return was;
    };
    host.syncCaptureContext = [this] { syncCaptureContext(); };
    host.startRecording = [this] { startRecording(); };
    host.stopRecording = [this] { stopRecording(); };
    host.setHLGEnabled = [this](bool on) { setHLGEnabled(on); };
    host.setAudioMuted = [this](bool muted) {
        deps_.capture->setAudioMuted(muted);
        applyCurrentCaptureState();
        publishCameraState(false);
    };
    host.toggleAudioMute = [this] { toggleAudioMute(); };
    host.startStream = [this] { stream_.start(); };
    host.stopLiveStream = [this] { stream_.stop(); };
    host.schedulePublish = [this] { schedulePublish(); };
    host.publishCameraState = [this](bool force) { publishCameraState(force); };
    return host;
}

namespace {

// The answer of the process's check when known, else once it comes, brought to the main thread.
std::function<void(std::function<void(bool)>)> askHardwareEncoderCheck(const Timer::Executor& mainExecutor)
{
    // The executor is captured by value, so the returned function can be kept and called long
    // after this one has returned.
    return [mainExecutor](std::function<void(bool)> answer) {
        HardwareEncoderCheck& check = LibavCompressionSession::hardwareEncoderCheck(VideoCodecType::hevc);
        // A known result is answered inside the call itself, a pending one after it has returned,
        // so whoever asks must cope with both orders.
        if (const std::optional<bool> known = check.known()) return answer(*known);
        check.whenKnown([mainExecutor, answer = std::move(answer)](bool hardware) {
            mainExecutor([answer, hardware] { answer(hardware); });
        });
    };
}

} // namespace

// Injected dependencies win over the defaults: without them the encoder question goes to the
// process's check, the presence key is the configured one, and the link comes from the Ably
// factory. The flags are passed as callbacks so that the stream reads their present value.
LiveStream::Host CameraAblyController::streamHost()
{
    return LiveStream::Host{
        .clock = clock_,
        .defaults = defaults_,
        .handlers = handlers,
        .capture = deps_.capture,
        .screen = deps_.screen,
        .keepAwake = deps_.keepAwake,
        .screenHDRIsPQ = deps_.screenHDRIsPQ,
        .hardwareEncodesHEVC = deps_.hardwareEncodesHEVC ? deps_.hardwareEncodesHEVC : askHardwareEncoderCheck(deps_.mainExecutor),
        .stopLANOutput = deps_.stopLANOutput,
        .adjustStreamConfig = deps_.adjustStreamConfig,
        .transportPresenceKey = deps_.transportPresenceKey.value_or(AblyConfiguration::apiKey()),
        .makeTransportPresenceLink = deps_.makeTransportPresenceLink
                                         ? deps_.makeTransportPresenceLink
                                         : TransportPresenceLinkFactory(makeAblyTransportPresenceLink),
        .roomName = roomName_,
        .clientId = clientId_,
        .redeemedStreamId = redeemedStreamId_,
        .lease = lease_,
        .isCaptureReady = [this] { return isCaptureReady_; },
        .isStreaming = [this] { return isStreaming_; },
        .isRecording = [this] { return isRecording_; },
        .syncCaptureContext = [this] { syncCaptureContext(); },
        .applyCaptureState = [this] { applyCurrentCaptureState(); },
        .publishCameraState = [this](bool force) { publishCameraState(force); },
    };
}

// The stream and the lobby are reached through this at call time, so the session can be
// constructed before either of them, as long as it calls nothing during construction.
SharedSession::Host CameraAblyController::sharingHost()
{
    return SharedSession::Host{
        .clock = clock_,
        .lease = lease_,
        .capture = deps_.capture,
        .talkback = deps_.talkback,
        .voice = deps_.voice,
        .redeemedStreamId = redeemedStreamId_,
        .setRedeemedStreamId = [this](std::optional<std::string> id) { setRedeemedStreamId(std::move(id)); },
        .isStreaming = [this] { return isStreaming_; },
        .hasAttachedChannel = [this] { return hasAttachedChannel_; },
        .stopLiveStream = [this] { stream_.stop(); },
        .closeCallLobby = [this] { callLobby_.close(); },
        .applyCaptureState = [this] { applyCurrentCaptureState(); },
        .publishCameraState = [this](bool force) { publishCameraState(force); },
        .publishControlState = [this] { publishControlState(); },
    };
}

// Leaves two handles on one controller: talkback_ for questions about turns, and deps_.talkback,
// the wrapper that connect, disconnect and handleConnectionState drive.
void CameraAblyController::makeTalkback()
{
    TalkbackController::Environment environment;
    // Turns are read from the live media server, where the speaker publishes them.
    environment.mediaHost = AblyConfiguration::ingestHost();
    environment.mediaPort = AblyConfiguration::ingestPort();
    std::weak_ptr<int> alive = alive_;
    // A producer turn only for the lease's holder, on the connection it holds the lease with.
    environment.isLeaseHolder = [this, alive](const std::string& clientId, const std::string& connectionId) {
        // The environment is moved into the talkback controller, which may outlive this one;
        // without a controller there is no lease, so nobody holds it.
        if (alive.expired()) return false;
        const std::optional<PendingControllerAuthRequest>& holder = lease_.holder();
        return holder && holder->clientId == clientId && holder->connectionId == connectionId;
    };
    // Runs after the defaults are filled in, so the hook can replace any of them, but before the
    // environment is moved away.
    if (deps_.adjustTalkback) deps_.adjustTalkback(environment);
    talkback_ = TalkbackController::create(TalkbackController::Role::source, std::move(environment), clock_);
    // The callback holds the capture weakly, so talkback does not keep it alive, and a hold
    // reported after its end is ignored.
    std::weak_ptr<CaptureContext> capture = deps_.capture;
    talkback_->onMicrophoneSuppression = [capture](bool held) {
        if (auto context = capture.lock()) context->setTalkbackMicrophoneHeld(held);
    };
    deps_.talkback = std::make_shared<CameraChannelFeature<TalkbackController>>(talkback_);
}

void CameraAblyController::makeVoice()
{
    OpenVoiceController::Environment environment;
    if (deps_.adjustVoice) deps_.adjustVoice(environment);
    voice_ = OpenVoiceController::create(OpenVoiceController::Role::source, std::move(environment), clock_);
    deps_.voice = std::make_shared<CameraChannelFeature<OpenVoiceController>>(voice_);
}

void CameraAblyController::setVoiceShare(std::optional<std::string> shareCode,
                                         std::optional<std::string> sourceDeviceToken)
{
    // Kept even without a voice controller, because openCallLobby passes it on as the host code.
    // It is copied here since the parameter is moved below.
    shareCode_ = shareCode;
    if (!voice_) return;
    voice_->setShareCode(std::move(shareCode));
    voice_->setSourceDeviceToken(std::move(sourceDeviceToken));
}

void CameraAblyController::endProducerTurnOutsideLease()
{
    // A producer turn pre-empts everyone and has no time limit because its speaker holds the
    // lease; once the lease is gone or has passed to someone else, so is the turn.
    if (!talkback_ || !talkback_->producerTurn()) return;
    // While A speaks and holds the lease, the turn stays. Once the lease passes to B, the speaker
    // A no longer matches and the turn is released; the same happens when there is no holder at
    // all.
    const std::optional<PendingControllerAuthRequest>& holder = lease_.holder();
    if (holder && talkback_->holder() == holder->clientId) return;
    log::line("[Talkback] producer turn ended with the operator lease");
    talkback_->releaseTurn();
}

// Wall time, since the value is sent to other devices as a timestamp. Fractions of a millisecond
// are cut off.
std::int64_t CameraAblyController::nowMillis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

// An empty room is ignored and leaves the present connection as it is. Any other name tears the
// old connection down first, even when it is the same room again.
void CameraAblyController::connect(const std::string& room)
{
    if (room.empty()) return;
    // Must come before the room, the client and the channels are set, because it clears all of
    // them.
    disconnect();
    lease_.renewSession();
    roomName_ = room;
    studio_.setRoom(room, AblyConfiguration::hostSlug());
    hasAttachedChannel_ = false;

    // Set before the client and the subscriptions, which use it: the router and the studio roster
    // are given it with each message.
    clientId_ = AblyConfiguration::cameraClientId(clock_.wallNow());
    ably::ClientOptions options = AblyConfiguration::clientOptions(AblyConfiguration::builtInKey(), clientId_);
    options.clock = &clock_;
    // Comes after the controller's own settings, so the hook can replace them, the clock included.
    if (deps_.adjustClientOptions) deps_.adjustClientOptions(options);
    client_ = std::make_unique<ably::Realtime>(options);
    ably::Realtime* client = client_.get();
    std::weak_ptr<int> alive = alive_;

    // A closed client may still report a state. Without the comparison that would mark the
    // connection that replaced it as lost and end its lease.
    client_->connection().on([this, alive, client](const ably::Connection::StateChange& change) {
        if (alive.expired() || client_.get() != client) return;
        handleConnectionState(static_cast<int>(change.current));
    });
    channel_ = client_->channel(AblyConfiguration::cameraChannelPrefix + room);
    ably::Channel* channel = channel_.get();
    const auto current = [this, alive, channel] { return !alive.expired() && channel_.get() == channel; };

    lease_.startChecks(deps_.mainExecutor);
    channel_->presence().subscribe([this, current](const ably::PresenceMessage& event) {
        if (!current()) return;
        // The lease is told who left from the event itself, because the list that refreshPresence
        // fetches next no longer contains that member.
        if (event.action == ably::PresenceMessage::Action::leave)
            lease_.handlePresenceLeave(event.clientId, event.connectionId);
        refreshPresence();
    });
    channel_->on(ably::Channel::State::attached, [this, current](const ably::Channel::StateChange&) {
        if (current()) handleChannelAttached();
    });
    channel_->subscribe([this, current](const ably::Message& message) {
        if (current()) handleChannelMessage(message);
    });
    // Talkback and open voice take part only in sessions joined while the camera is shared.
    if (sharing_.state()) {
        if (deps_.talkback) deps_.talkback->attach(channel_, clientId_);
        if (deps_.voice) deps_.voice->attach(channel_, clientId_);
    }
    joinStudioChannel();
    watch_.join(*client_);
    // Attaching waits until the subscriptions above are in place, so neither the attached event
    // nor an early message is missed.
    channel_->attach();
    log::line("[Ably] connecting to room: " + loggableText(room));
}

// Also runs with nothing connected, from connect and the destructor, so client and channels are
// tested first. The order matters: activities end and the last states are published while the
// channel is still there, then presence is left, channels are detached, the client is closed and
// the pointers are dropped.
void CameraAblyController::disconnect()
{
    callLobby_.close();
    if (deps_.talkback) deps_.talkback->detach();
    if (deps_.voice) deps_.voice->detach();
    // Makes presence answers still under way stale, so that they cannot fill the emptied viewer
    // list again.
    ++presenceRevision_;
    viewerPresence_.members.clear();
    viewerCount_ = 0;
    lease_.endControl("revoked");
    lease_.stopChecks();
    if (channel_) {
        ownPresence_.leave(channel_);
        channel_->presence().unsubscribeAll();
    }
    stream_.stop();
    applyCurrentCaptureState();
    // The room's last messages, sent after the stop so that they show the stream as stopped. They
    // pass their guards because hasAttachedChannel_ and roomName_ are cleared further down.
    publishCameraState(true);
    publishControlState();
    if (recordingCountdownRemaining_) {
        recordingCountdownRemaining_.reset();
        publishCameraState(false);
    }
    studio_.channelLost();
    // Leaving, detaching and dropping are separate steps so that the first two still have an open
    // client and the last follows its close.
    watch_.leave();
    stream_.leaveTransport();
    for (const std::shared_ptr<ably::Channel>& c : {channel_, studioChannel_})
        if (c) c->detach();
    watch_.detach();
    // Closed after the leaves and detaches, which need the connection to be sent.
    if (client_) client_->close();
    channel_.reset();
    studioChannel_.reset();
    watch_.drop();
    client_.reset();
    hasAttachedChannel_ = false;
    roomName_.clear();
    studio_.setRoom(std::string(), std::string());
    isConnected_ = false;
}

// Every state but connected counts as offline, so the lease ends at the first interruption and an
// operator has to ask for control again.
void CameraAblyController::handleConnectionState(int state)
{
    const bool connected = state == static_cast<int>(ably::Connection::State::connected);
    isConnected_ = connected;
    if (deps_.talkback) deps_.talkback->setConnected(connected);
    if (deps_.voice) deps_.voice->setConnected(connected);
    if (connected) {
        // A restored connection does not set hasAttachedChannel_: publishing resumes with the
        // channel's own attached event.
        if (channel_) refreshPresence();
        studio_.connectionRestored();
    } else {
        // Answers requested before the loss are ignored from here on. The viewer count drops to
        // zero at once, while the member list stays until a later refresh replaces it.
        ++presenceRevision_;
        viewerCount_ = 0;
        lease_.endControl("revoked");
        hasAttachedChannel_ = false;
        studio_.channelLost();
    }
    log::line("[Ably] connection: " + std::to_string(state));
}

void CameraAblyController::handleChannelAttached()
{
    refreshPresence();
    // Must precede the steps below: publishControlState, publishConnected and openCallLobby return
    // early while it is false.
    hasAttachedChannel_ = true;
    ownPresence_.enter(channel_, cameraPresenceData());
    publishControlState();
    log::line("[Ably] channel attached to room: " + loggableText(roomName_));
    log::line("[Ably] joined room: " + loggableText(roomName_));
    syncCaptureContext();
    openCallLobby();
    publishConnected();
    // Subscribers that joined while the channel was away see the state unasked.
    statePublisher_.channelAttached();
    publishCameraState(false);
}

void CameraAblyController::handleChannelMessage(const ably::Message& message)
{
    // The route is chosen in one place, and the switch has no default, so compilers can warn when
    // a new route is left unhandled here.
    switch (cameraChannelRoute(message, clientId_)) {
    case CameraChannelRoute::drop: return;
    case CameraChannelRoute::statusRequest:
        // Asking for the status needs no lease, so a viewer without control can get it too.
        log::line("[Ably] requestStatus (ungated): clientId=" + loggableText(message.clientId));
        handleCameraCommand("camera:requestStatus", message.data);
        return;
    case CameraChannelRoute::gatedCommand: handleStreamCommand(message); return;
    case CameraChannelRoute::controlRequest: lease_.handleControlRequest(message); return;
    case CameraChannelRoute::leaseMessage: lease_.handleHeartbeatOrRelease(message); return;
    case CameraChannelRoute::viewerMessage:
        // A payload that does not parse is dropped. An accepted one goes to the local handler in
        // parsed form and to the studio as it came.
        if (auto line = CameraViewerMessage::fromPayload(message.data, clock_.wallNow()); line) {
            if (handlers.onViewerMessage) handlers.onViewerMessage(*line);
            studio_.publishViewerMessage(message.data);
        }
        return;
    }
}

// Fetches the whole member list instead of patching it with single events. Each request takes a
// new number: if request 8 is sent while 7 is open, the answer to 7 is ignored, whichever arrives
// first. An error keeps the previous list and count.
void CameraAblyController::refreshPresence()
{
    if (!channel_) return;
    const std::uint64_t revision = ++presenceRevision_;
    std::weak_ptr<int> alive = alive_;
    ably::Channel* channel = channel_.get();
    channel_->presence().get([this, alive, channel, revision](const std::vector<ably::PresenceMessage>& members,
                                                             const std::optional<Error>& error) {
        if (alive.expired() || channel_.get() != channel || revision != presenceRevision_ || error) return;
        std::map<std::string, std::string> viewers;
        // Entries without dictionary data, a client id or the role "viewer" are skipped, which
        // leaves out the camera's own entry. A viewer without a name still counts, under an empty
        // one.
        for (const ably::PresenceMessage& member : members) {
            const nlohmann::json* data = dictionaryValue(&member.data);
            if (!data || !member.clientId.size()) continue;
            const nlohmann::json* role = valueAt(*data, "role");
            if (!role || !role->is_string() || role->get_ref<const std::string&>() != "viewer") continue;
            const nlohmann::json* name = valueAt(*data, "name");
            viewers[member.memberKey()] = name && name->is_string() ? name->get<std::string>() : std::string();
        }
        const std::vector<std::string> notices = viewerPresence_.replaceMembers(std::move(viewers));
        // Replaced before the notices are sent, so a listener that reads the count sees the new
        // one.
        viewerCount_ = isConnected_ ? static_cast<int>(viewerPresence_.members.size()) : 0;
        for (const std::string& notice : notices)
            if (onViewerPresenceNotice) onViewerPresenceNotice(notice);
    });
}

// Does nothing when the roster names no channel; studioChannel_ then stays empty and the roster's
// publish hook skips its messages.
void CameraAblyController::joinStudioChannel()
{
    const std::optional<std::string> name = studio_.channelName();
    if (!name) return;
    studioChannel_ = client_->channel(*name);
    std::weak_ptr<int> alive = alive_;
    ably::Channel* studio = studioChannel_.get();
    // Both tests are needed: the token covers a destroyed controller, the pointer a channel that a
    // later connect has replaced.
    const auto current = [this, alive, studio] { return !alive.expired() && studioChannel_.get() == studio; };
    studioChannel_->subscribe([this, current](const ably::Message& message) {
        if (current()) studio_.handleMessage(message, clientId_);
    });
    studioChannel_->on(ably::Channel::State::attached, [this, current](const ably::Channel::StateChange&) {
        if (current()) studio_.channelAttached();
    });
    studioChannel_->attach();
}

// Called when a stream comes up, while applyCaptureState leaves the presence when it ends, so the
// code leads to this camera for as long as it streams.
void CameraAblyController::updateWatchPresence()
{
    if (!watch_.isJoined() || roomName_.empty()) return;
    WatchPresenceFacts facts;
    facts.roomName = roomName_;
    facts.studioName = studio_.parts().studioName;
    facts.childCameraName = studio_.parts().childCameraName;
    facts.whepURL = stream_.whepURL();
    facts.streamPath = liveStreamPath(redeemedStreamId_, roomName_).value_or(std::string());
    facts.deviceLabel = AblyConfiguration::hostSlug();
    if (handlers.getOrientation) facts.orientation = handlers.getOrientation();
    facts.tsMillis = nowMillis();
    watch_.announce(std::move(facts));
}

// Used both for entering and for updating the presence, so a lobby connection learned before the
// channel was attached is included in the first entry.
nlohmann::json CameraAblyController::cameraPresenceData() const
{
    nlohmann::json data = {{"role", "camera"}, {"sessionID", lease_.sessionID()}};
    // The connection of this camera's call lobby: viewers take only it as the call's host.
    if (!callConnection_.empty()) data["callConnection"] = callConnection_;
    return data;
}

void CameraAblyController::vouchForCallLobby(const std::string& connectionId)
{
    // The same connection again sends no update. A new one is stored even while offline, and
    // handleChannelAttached announces it later.
    if (connectionId == callConnection_) return;
    callConnection_ = connectionId;
    if (channel_ && hasAttachedChannel_) ownPresence_.update(channel_, cameraPresenceData());
}

// Runs on every attach and every capture sync, so it may ask to open a lobby that is already open.
// Without a shared session there is nothing to open.
void CameraAblyController::openCallLobby()
{
    if (!sharing_.state() || !hasAttachedChannel_ || roomName_.empty()) return;
    callLobby_.open(CallLobby::Opening{
        .room = roomName_,
        .cameraClientId = clientId_,
        .hostCode = shareCode_.value_or(std::string()),
        .cameraOn = sharing_.isCameraEnabled(),
        .microphoneMuted = isAudioMuted_,
    });
}

// The takes are told after the member has changed; without studio takes the id is just stored.
void CameraAblyController::setRedeemedStreamId(std::optional<std::string> id)
{
    redeemedStreamId_ = std::move(id);
    if (takes_) takes_->setStreamId(redeemedStreamId_);
}

void CameraAblyController::toggleStreaming()
{
    if (sharing_.isClosing()) return;
    // A start still under way counts as streaming: the key stops it.
    const bool was = deps_.capture->currentState().isStreaming || stream_.isStarting();
    // Stopping a shared camera ends the session rather than pausing it.
    if (sharing_.state() && was) return sharing_.stop();
    // Either use of the local key ends the operator's control; the reason tells the remote side
    // which one it was.
    lease_.endControl(was ? "localStop" : "localStart");
    if (was) {
        stream_.stop();
    } else {
        // Cleared first, because the start may finish only after this method has returned.
        streamStartedRemotely_ = false;
        stream_.start();
    }
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
}

// The new value comes from the controller's copy, which applying the capture state then refreshes
// for the next press.
void CameraAblyController::toggleAudioMute()
{
    deps_.capture->setAudioMuted(!isAudioMuted_);
    applyCurrentCaptureState();
    publishCameraState(false);
}

void CameraAblyController::handleStreamCommand(const ably::Message& message)
{
    // Nothing below asks about the lease again, so each command, the recording ones included, has
    // to pass here.
    if (!lease_.isAuthorisedCommand(message)) return;
    const std::string type = message.data.value("type", "");
    // The holder's recording commands go to the command vocabulary, which waits for the
    // capture to settle and republishes the state.
    if (type == "camera:startRecording" || type == "camera:stopRecording") {
        return handleCameraCommand(type, message.data);
    }
    // After the recording commands are gone, whatever is not a start is carried out as a stop.
    const bool start = type == "camera:startStream";
    if (sharing_.isClosing()) return;
    // The operator's stop of a shared camera ends the whole session.
    if (!start && sharing_.state()) return sharing_.stop();
    const bool was = deps_.capture->currentState().isStreaming;
    lease_.setLastControlAction(start ? "remoteStart" : "remoteStop");
    if (start) {
        if (!was) {
            // The start may report later: its success marks the stream as the operator's.
            stream_.start([this] { streamStartedRemotely_ = true; });
            // Covers a start that is already up when the call returns. For a slower one this
            // stores false, and the callback above sets the flag once the stream runs.
            streamStartedRemotely_ = deps_.capture->currentState().isStreaming;
        }
    } else {
        stream_.stop();
    }
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
}

// Compares the capture's report with the copies from the last one and acts on the changes. The old
// values are saved first, since the copies are overwritten on the way; a repeated report with
// nothing new leads to a scheduled publish and no second start or stop.
void CameraAblyController::applyCaptureState(const CaptureContext::State& state)
{
    const bool wasStreaming = isStreaming_;
    const bool wasRecording = isRecording_;
    isCaptureReady_ = state.isCaptureReady;
    isStreaming_ = state.isStreaming;
    // Follows the assignment of isStreaming_, which the stream reads back through its host.
    stream_.updateKeepAwake();
    sharing_.followStreaming(wasStreaming, state.isStreaming);
    // The mark lasts as long as the stream, so the next one does not inherit it.
    if (!state.isStreaming) streamStartedRemotely_ = false;
    isRecording_ = state.isRecording;
    isAudioMuted_ = state.isAudioMuted;
    velmoraAVState_ = deps_.capture->velmoraAVState();
    if (!state.isRecording && wasRecording) {
        recordingClock_.stop();
        if (takes_) takes_->recordingStopped();
    }
    // A capture that is not ready ignores a start: none is under way then.
    if (!state.isCaptureReady && !state.isRecording) recordingStart_ = RecordingStart::none;
    if (state.isRecording && !wasRecording) {
        // Reads the mark and clears it in one step. Start, stop, then a late begin goes from
        // starting to stopped to none, and the capture is stopped again; the next recording finds
        // a clean mark.
        if (std::exchange(recordingStart_, RecordingStart::none) == RecordingStart::stopped) {
            // Stopped while it was starting: it ends now, and no take starts for it.
            log::line("[Ably] recording began after its stop: stopping it");
            deps_.capture->stopRecording();
        } else if (takes_) {
            takes_->recordingStarted(redeemedStreamId_);
        }
        // The recording has begun, so a countdown still showing is over and the state without it
        // is published.
        if (recordingCountdownRemaining_) {
            recordingCountdownRemaining_.reset();
            publishCameraState(false);
        }
        recordingClock_.start();
    }
    if (state.isStreaming && !wasStreaming) updateWatchPresence();
    if (!state.isStreaming && wasStreaming) watch_.leave();
    stream_.announceTransport();
    // A stream that starts or ends is published at once, along with the control state. Other
    // changes go through the scheduled publish, which can gather several into one message.
    if (state.isStreaming != wasStreaming) {
        publishCameraState(true);
        publishControlState();
    } else {
        schedulePublish();
    }
}

void CameraAblyController::syncCaptureContext()
{
    // The camera screen syncs whenever it comes on screen; its going away left the call's lobby.
    openCallLobby();
    // With the screen as source the camera's session must not be attached to the capture in its
    // place.
    if (stream_.isScreenSource()) return;
    // Without a getter the session is null and is still attached, so the capture learns that there
    // is no camera. The position falls back to the back camera.
    std::shared_ptr<CaptureSession> session = handlers.getCaptureSession ? handlers.getCaptureSession() : nullptr;
    log::line(std::string("[Ably] syncCaptureContext session=") + (session ? "set" : "nil")
              + " running=" + (session && session->isRunning() ? "true" : "false")
              + " hasGetter=" + (handlers.getCaptureSession ? "true" : "false"));
    std::optional<CaptureDevicePosition> position = handlers.getPosition ? handlers.getPosition() : std::nullopt;
    std::optional<std::string> cameraID = handlers.getCameraID ? handlers.getCameraID() : std::nullopt;
    deps_.capture->attach(std::move(session), position.value_or(CaptureDevicePosition::back), std::move(cameraID));
    applyCurrentCaptureState();
}

void CameraAblyController::handleRecordingFinished(const Result<std::filesystem::path>& result)
{
    // A start cancelled before it began ends here: nothing of it is left to report.
    if (!isRecording_) recordingStart_ = RecordingStart::none;
    if (!result) {
        log::line("[CaptureCoordinator] recording failed: " + loggableText(result.error().message));
        // A failed recording is published as well, so that remote views do not keep showing one
        // that has ended.
        publishCameraState(false);
        return;
    }
    log::line("[CaptureCoordinator] recording finished -> " + loggableText(result->filename().string()));
    if (!deps_.saveClip) return;
    std::weak_ptr<int> alive = alive_;
    // Saving may finish after the controller is gone, so the token is tested before anything is
    // logged or published.
    deps_.saveClip(*result, [this, alive](bool saved) {
        if (alive.expired()) return;
        log::line(std::string("[CaptureCoordinator] saved to photo library: ") + (saved ? "true" : "false"));
        publishCameraState(false);
    });
}

// The mark stays at starting until the capture reports the recording, refuses it or finishes it.
// During a running recording it is left alone, because no new start is awaited.
void CameraAblyController::startRecording()
{
    if (!isRecording_) recordingStart_ = RecordingStart::starting;
    deps_.capture->startRecording();
}

void CameraAblyController::recordingRefused(const std::string& why)
{
    // The start asked for will not come: the record key no longer waits for it, and a stop
    // pressed now cannot end the next recording as one that began after its stop.
    if (!isRecording_) recordingStart_ = RecordingStart::none;
    publishCameraState(false);
    // Shown to the person at the camera through the same line that carries the viewer notices.
    if (onViewerPresenceNotice) onViewerPresenceNotice(why);
}

void CameraAblyController::stopRecording()
{
    // A start still under way is cancelled by the capture's stop, or, should it begin all the
    // same, stopped as soon as it is reported.
    if (!isRecording_ && recordingStart_ == RecordingStart::starting) recordingStart_ = RecordingStart::stopped;
    // Called in every case: for a running recording, for one still starting, and when the
    // controller knows of none.
    deps_.capture->stopRecording();
}

// An empty value means no countdown. Going from 3 to 2 schedules a publish, a repeated 3 does not.
void CameraAblyController::setRecordingCountdownRemaining(std::optional<std::int64_t> seconds)
{
    if (seconds == recordingCountdownRemaining_) return;
    recordingCountdownRemaining_ = seconds;
    schedulePublish();
}

void CameraAblyController::publishControlState()
{
    if (!hasAttachedChannel_ || !channel_) return;
    // Taken from the capture because a command may publish before its change has reached
    // isStreaming_.
    const bool streaming = deps_.capture && deps_.capture->currentState().isStreaming;
    channel_->publish("camera:controlState", lease_.controlStateData(streaming, streamStartedRemotely_,
                                                                      sharingStateRawValue(sharing_.state())));
}

// Sent when a request has been decided; with the room left or the channel gone the answer is
// dropped, not kept for later.
void CameraAblyController::publishAuthResult(bool approved, const PendingControllerAuthRequest& request)
{
    if (!hasAttachedChannel_ || roomName_.empty() || !channel_) return;
    channel_->publish("controller:authResult", lease_.authResultData(approved, request));
}

void CameraAblyController::publishConnected()
{
    if (!hasAttachedChannel_ || roomName_.empty() || !channel_) return;
    channel_->publish("camera:connected",
                      {{"device", AblyConfiguration::hostName()}, {"platform", AblyConfiguration::platform},
                       {"ts", nowMillis()}});
    // Announces the camera to the studio as well. It passes no state of its own, unlike the
    // regular publish hook.
    studio_.publishCameraState(std::nullopt, true);
}

// The state publisher uses both parts, the studio roster just the message. Nothing is changed
// here, so it can be called at any time to get a fresh picture.
std::pair<nlohmann::json, std::string> CameraAblyController::buildState()
{
    CameraStateSnapshot s;
    s.isCaptureReady = isCaptureReady_;
    s.isRecording = isRecording_;
    s.coordinatorStreaming = deps_.capture && deps_.capture->currentState().isStreaming;
    s.isStreaming = isStreaming_;
    s.controlGranted = lease_.holder().has_value();
    // Without a holder the ids become empty strings, so the holder is tested before each is read.
    s.controllerId = lease_.holder() ? lease_.holder()->clientId : std::string();
    s.requestID = lease_.holder() ? lease_.holder()->id : std::string();
    s.sessionID = lease_.sessionID();
    s.startedRemotely = streamStartedRemotely_;
    s.lastControlAction = lease_.lastControlAction();
    s.sharingState = sharing_.state();
    s.cameraEnabled = sharing_.isCameraEnabled();
    s.isAudioMuted = isAudioMuted_;
    s.isHLGEnabled = stream_.isHLGEnabled();
    s.screenPQ = stream_.usesScreenPQ();
    s.recordingCountdownRemaining = recordingCountdownRemaining_;
    s.recordingTime = recordingClock_.text();
    s.isVelmoraAVEnabled = isVelmoraAVEnabled_;
    s.isVelmoraAVPublishing = velmoraAVState_.isPublishing;
    s.velmoraAVURL = velmoraAVURL(velmoraAVState_);
    s.velmoraAVWatchers = velmoraAVState_.watcherCount;
    s.whepURL = stream_.whepURL();
    // The app's own part of the state; null stands in when no handler is set, and the dictionary
    // is still built.
    const nlohmann::json handlerState = handlers.getState ? handlers.getState() : nlohmann::json(nullptr);
    nlohmann::json data = cameraStateDictionary(handlerState, s, nowMillis());
    // Derived from data, so it comes before the move in the return.
    std::string fingerprint = cameraStateFingerprint(data, s);
    return {std::move(data), std::move(fingerprint)};
}

} // namespace velmora
