#include "Velmora/control/CameraAblyController.h"

#include "Velmora/calls/CallWaveSignal.h"
#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/CameraChannelFeature.h"
#include "Velmora/control/CameraChannelRoute.h"
#include "Velmora/control/CameraStatePayload.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/media/StreamingVideoCodec.h"
#include "Velmora/platform/ably/Realtime.h"
#include "Velmora/control/StudioTakes.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <random>

namespace velmora {
namespace {

std::string randomDevicePin()
{
    std::random_device source;
    return strprintf("%06d", std::uniform_int_distribution<int>(0, 999999)(source));
}

} // namespace

CameraAblyController::CameraAblyController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      defaults_(deps_.defaults ? *deps_.defaults : UserDefaults::standard()),
      hdrFormat_(loadHDRFormat(defaults_)),
      streamingQuality_(streamingQualityPresetFromRawValue(defaults_.stringForKey(streamQualityKey).value_or(""))
                            .value_or(StreamingQualityPreset::wifi)),
      streamingVideoCodec_(defaults_.stringForKey(streamCodecKey) == "h264" ? StreamingVideoCodec::h264
                                                                              : StreamingVideoCodec::hevc),
      lease_(clock_, ControlLease::Hooks{
                         [this] { return isConnected_ && hasAttachedChannel_; },
                         [this](bool approved, const PendingControllerAuthRequest& r) { publishAuthResult(approved, r); },
                         [this] {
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
                              if (channel_) channel_->publish("camera:state", data);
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
      transportPresence_(deps_.transportPresenceKey.value_or(AblyConfiguration::apiKey()),
                         deps_.makeTransportPresenceLink ? deps_.makeTransportPresenceLink
                                                         : TransportPresenceLinkFactory(makeAblyTransportPresenceLink),
                         clock_)
{
    devicePin_ = deps_.devicePin.empty() ? randomDevicePin() : deps_.devicePin;
    if (!deps_.talkback) makeTalkback();
    if (!deps_.voice) makeVoice();
    if (deps_.twoWayCall) {
        callMedia_ = CameraCallMedia::create(deps_.capture, deps_.callMedia);
        callMedia_->install(deps_.twoWayCall);
    }
    if (deps_.studioTakes) startStudioRecording();
    // The capture queue feeds the wave; the wave outlives neither side's use of it.
    sharedWave_ = std::make_shared<CallWaveSignal>(clock_);
    deps_.capture->setAudioWave([wave = std::weak_ptr<CallWaveSignal>(sharedWave_)](const SampleBuffer& sample) {
        if (auto signal = wave.lock()) signal->ingest(sample);
    });
    // The LAN output never survives a restart.
    defaults_.set("kivo_camera_velmora_av_enabled", false);
}

CameraAblyController::~CameraAblyController()
{
    disconnect();
    if (callMedia_) callMedia_->uninstall();
    if (deps_.studioTakes) deps_.capture->setRecordingSink({});
    deps_.capture->setAudioWave(nullptr);
    // Whatever still streams after the session, the computer may sleep once the camera is gone.
    if (isHoldingAwake_ && deps_.keepAwake) deps_.keepAwake->end();
}

void CameraAblyController::makeTalkback()
{
    TalkbackController::Environment environment;
    // Turns are read from the live media server, where the speaker publishes them.
    environment.mediaHost = AblyConfiguration::ingestHost();
    std::weak_ptr<int> alive = alive_;
    // A producer turn only for the lease's holder, on the connection it holds the lease with.
    environment.isLeaseHolder = [this, alive](const std::string& clientId, const std::string& connectionId) {
        if (alive.expired()) return false;
        const std::optional<PendingControllerAuthRequest>& holder = lease_.holder();
        return holder && holder->clientId == clientId && holder->connectionId == connectionId;
    };
    if (deps_.adjustTalkback) deps_.adjustTalkback(environment);
    talkback_ = TalkbackController::create(TalkbackController::Role::source, std::move(environment), clock_);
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
    const std::optional<PendingControllerAuthRequest>& holder = lease_.holder();
    if (holder && talkback_->holder() == holder->clientId) return;
    log::line("[Talkback] producer turn ended with the operator lease");
    talkback_->releaseTurn();
}

std::int64_t CameraAblyController::nowMillis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

void CameraAblyController::connect(const std::string& room)
{
    if (room.empty()) return;
    disconnect();
    lease_.renewSession();
    roomName_ = room;
    studio_.setRoom(room, AblyConfiguration::hostSlug());
    hasAttachedChannel_ = false;

    clientId_ = AblyConfiguration::cameraClientId(clock_.wallNow());
    ably::ClientOptions options = AblyConfiguration::clientOptions(AblyConfiguration::builtInKey(), clientId_);
    options.clock = &clock_;
    if (deps_.adjustClientOptions) deps_.adjustClientOptions(options);
    client_ = std::make_unique<ably::Realtime>(options);
    ably::Realtime* client = client_.get();
    std::weak_ptr<int> alive = alive_;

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
    if (sharingState_) {
        if (deps_.talkback) deps_.talkback->attach(channel_, clientId_);
        if (deps_.voice) deps_.voice->attach(channel_, clientId_);
    }
    joinStudioAndWatchChannels();
    channel_->attach();
    log::line("[Ably] connecting to room: " + loggableText(room));
}

void CameraAblyController::disconnect()
{
    closeCallLobby();
    if (deps_.talkback) deps_.talkback->detach();
    if (deps_.voice) deps_.voice->detach();
    ++presenceRevision_;
    viewerPresence_.members.clear();
    viewerCount_ = 0;
    lease_.endControl("revoked");
    lease_.stopChecks();
    if (channel_) {
        channel_->presence().leave();
        channel_->presence().unsubscribeAll();
    }
    stopLiveStream();
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
    if (recordingCountdownRemaining_) {
        recordingCountdownRemaining_.reset();
        publishCameraState(false);
    }
    studio_.channelLost();
    leaveWatchPresence();
    transportPresence_.leave();
    for (const std::shared_ptr<ably::Channel>& c : {channel_, studioChannel_, watchChannel_})
        if (c) c->detach();
    if (client_) client_->close();
    channel_.reset();
    studioChannel_.reset();
    watchChannel_.reset();
    client_.reset();
    hasAttachedChannel_ = false;
    hasEnteredWatchPresence_ = false;
    roomName_.clear();
    studio_.setRoom(std::string(), std::string());
    isConnected_ = false;
}

void CameraAblyController::handleConnectionState(int state)
{
    const bool connected = state == static_cast<int>(ably::Connection::State::connected);
    isConnected_ = connected;
    if (deps_.talkback) deps_.talkback->setConnected(connected);
    if (deps_.voice) deps_.voice->setConnected(connected);
    if (connected) {
        if (channel_) refreshPresence();
        studio_.connectionRestored();
    } else {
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
    hasAttachedChannel_ = true;
    channel_->presence().enter({{"role", "camera"}, {"sessionID", lease_.sessionID()}});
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
    switch (cameraChannelRoute(message, clientId_)) {
    case CameraChannelRoute::drop: return;
    case CameraChannelRoute::statusRequest:
        log::line("[Ably] requestStatus (ungated): clientId=" + loggableText(message.clientId));
        handleCameraCommand("camera:requestStatus", message.data);
        return;
    case CameraChannelRoute::gatedCommand: handleStreamCommand(message); return;
    case CameraChannelRoute::controlRequest: lease_.handleControlRequest(message); return;
    case CameraChannelRoute::leaseMessage: lease_.handleHeartbeatOrRelease(message); return;
    case CameraChannelRoute::viewerMessage:
        if (auto line = CameraViewerMessage::fromPayload(message.data, clock_.wallNow()); line) {
            if (handlers.onViewerMessage) handlers.onViewerMessage(*line);
            studio_.publishViewerMessage(message.data);
        }
        return;
    }
}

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
        for (const ably::PresenceMessage& member : members) {
            const nlohmann::json* data = dictionaryValue(&member.data);
            if (!data || !member.clientId.size()) continue;
            const nlohmann::json* role = valueAt(*data, "role");
            if (!role || !role->is_string() || role->get_ref<const std::string&>() != "viewer") continue;
            const nlohmann::json* name = valueAt(*data, "name");
            viewers[member.memberKey()] = name && name->is_string() ? name->get<std::string>() : std::string();
        }
        const std::vector<std::string> notices = viewerPresence_.replaceMembers(std::move(viewers));
        viewerCount_ = isConnected_ ? static_cast<int>(viewerPresence_.members.size()) : 0;
        for (const std::string& notice : notices)
            if (onViewerPresenceNotice) onViewerPresenceNotice(notice);
    });
}

} // namespace velmora
