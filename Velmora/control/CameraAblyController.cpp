#include "Velmora/control/CameraAblyController.h"

#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/CameraChannelRoute.h"
#include "Velmora/control/CameraStatePayload.h"
#include "Velmora/control/LiveStreamConfig.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/media/SRTContribution.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

namespace velmora {

CameraAblyController::CameraAblyController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(*deps_.clock),
      lease_(clock_, ControlLease::Hooks{
                         [this] { return isConnected_ && hasAttachedChannel_; },
                         [this](bool approved, const PendingControllerAuthRequest& r) { publishAuthResult(approved, r); },
                         [this] { publishControlState(); },
                         [this] { publishCameraState(true); },
                     }),
      statePublisher_(clock_, deps_.mainExecutor,
                      CameraStatePublisher::Hooks{
                          [this] { return hasAttachedChannel_ && !roomName_.empty(); },
                          [this] { return buildState(); },
                          [this](const nlohmann::json& data) {
                              if (channel_) channel_->publish("camera:state", data);
                          },
                      })
{
}

CameraAblyController::~CameraAblyController() { disconnect(); }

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
    channel_->attach();
    log::line("[Ably] connecting to room: " + loggableText(room));
}

void CameraAblyController::disconnect()
{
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
    applyCaptureState();
    publishCameraState(true);
    publishControlState();
    if (channel_) channel_->detach();
    if (client_) client_->close();
    channel_.reset();
    client_.reset();
    hasAttachedChannel_ = false;
    roomName_.clear();
    isConnected_ = false;
}

void CameraAblyController::handleConnectionState(int state)
{
    const bool connected = state == static_cast<int>(ably::Connection::State::connected);
    isConnected_ = connected;
    if (connected) {
        if (channel_) refreshPresence();
    } else {
        ++presenceRevision_;
        viewerCount_ = 0;
        lease_.endControl("revoked");
        hasAttachedChannel_ = false;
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
        if (!handlersInstalled_) {
            log::line("[Ably] camera closures not registered");
            return;
        }
        publishCameraState(true);
        return;
    case CameraChannelRoute::gatedCommand: handleStreamCommand(message); return;
    case CameraChannelRoute::controlRequest: lease_.handleControlRequest(message); return;
    case CameraChannelRoute::leaseMessage: lease_.handleHeartbeatOrRelease(message); return;
    case CameraChannelRoute::viewerMessage:
        if (auto line = CameraViewerMessage::fromPayload(message.data, clock_.wallNow()); line && onViewerMessage)
            onViewerMessage(*line);
        return;
    }
}

void CameraAblyController::handleStreamCommand(const ably::Message& message)
{
    if (!lease_.isAuthorisedStreamCommand(message)) return;
    const bool start = message.data.value("type", "") == "camera:startStream";
    if (sharingState_ == CameraSharingState::ending || sharingState_ == CameraSharingState::ended) return;
    const bool was = deps_.contribution->isStreaming();
    lease_.setLastControlAction(start ? "remoteStart" : "remoteStop");
    if (start) {
        if (!was) {
            startStream();
            streamStartedRemotely_ = deps_.contribution->isStreaming();
        }
    } else {
        stopLiveStream();
    }
    applyCaptureState();
    publishCameraState(true);
    publishControlState();
}

void CameraAblyController::toggleStreaming()
{
    if (sharingState_ == CameraSharingState::ending || sharingState_ == CameraSharingState::ended) return;
    const bool was = deps_.contribution->isStreaming();
    lease_.endControl(was ? "localStop" : "localStart");
    if (was) {
        stopLiveStream();
    } else {
        streamStartedRemotely_ = false;
        startStream();
    }
    applyCaptureState();
    publishCameraState(true);
    publishControlState();
}

std::string CameraAblyController::streamPath() const
{
    const std::optional<std::string> path = liveStreamPath(redeemedStreamId_, roomName_);
    return path ? percentEncodedPath(*path) : std::string();
}

void CameraAblyController::startStream()
{
    if (isStreaming_) return;
    streamStartError_.reset();
    const std::optional<std::string> path = liveStreamPath(redeemedStreamId_, roomName_);
    if (!path) {
        // An empty room or stream id would publish to a path nobody reads.
        streamStartError_ = noStreamPathError;
        log::line("[Ably] cannot startStream -- no room or stream id");
        return;
    }
    if (!deps_.contribution->isCaptureReady()) {
        log::line("[Ably] cannot startStream -- camera not ready");
        return;
    }
    StreamStart start;
    start.quality = StreamingQualityPreset::wifi;
    start.storedCodec = StreamingVideoCodec::hevc;
    start.host = AblyConfiguration::ingestHost();
    start.streamPath = *path;
    const SRTConfig config = streamStartConfig(start);
    if (const std::optional<Error> error = deps_.contribution->start(config)) {
        streamStartError_ = error->localizedDescription();
        log::line("[Ably] SRT start error: " + error->message);
        return;
    }
    liveConfig_ = std::make_unique<SRTConfig>(config);
    log::line("[Ably] SRT stream started -> " + config.streamKey + " fps=" + std::to_string(config.fps)
              + " hlg=" + (config.hlgEnabled ? "true" : "false"));
}

void CameraAblyController::stopLiveStream()
{
    liveConfig_.reset();
    if (deps_.contribution && deps_.contribution->isStreaming()) deps_.contribution->stop();
}

void CameraAblyController::applyCaptureState()
{
    const bool streaming = deps_.contribution && deps_.contribution->isStreaming();
    const bool changed = streaming != isStreaming_;
    const bool wasStreaming = isStreaming_;
    isStreaming_ = streaming;
    if (sharingState_ && sharingState_ != CameraSharingState::ending && sharingState_ != CameraSharingState::ended) {
        if (streaming) sharingState_ = CameraSharingState::live;
        else if (wasStreaming && sharingState_ != CameraSharingState::paused)
            sharingState_ = CameraSharingState::interrupted;
    }
    if (!streaming) streamStartedRemotely_ = false;
    if (changed) {
        publishCameraState(true);
        publishControlState();
    } else {
        schedulePublish();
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

void CameraAblyController::publishControlState()
{
    if (!hasAttachedChannel_ || !channel_) return;
    const bool streaming = deps_.contribution && deps_.contribution->isStreaming();
    channel_->publish("camera:controlState",
                      lease_.controlStateData(streaming, streamStartedRemotely_, sharingStateRawValue(sharingState_)));
}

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
}

std::pair<nlohmann::json, std::string> CameraAblyController::buildState()
{
    CameraStateSnapshot s;
    s.isCaptureReady = deps_.contribution && deps_.contribution->isCaptureReady();
    s.coordinatorStreaming = deps_.contribution && deps_.contribution->isStreaming();
    s.isStreaming = isStreaming_;
    s.controlGranted = lease_.holder().has_value();
    s.controllerId = lease_.holder() ? lease_.holder()->clientId : std::string();
    s.requestID = lease_.holder() ? lease_.holder()->id : std::string();
    s.sessionID = lease_.sessionID();
    s.startedRemotely = streamStartedRemotely_;
    s.lastControlAction = lease_.lastControlAction();
    s.sharingState = sharingState_;
    const std::string path = streamPath();
    s.whepURL = path.empty() ? std::string() : "https://" + AblyConfiguration::playbackHost() + "/" + path + "/whep";
    const nlohmann::json handlerState = getState ? getState() : nlohmann::json(nullptr);
    nlohmann::json data = cameraStateDictionary(handlerState, s, nowMillis());
    std::string fingerprint = cameraStateFingerprint(data, s);
    return {std::move(data), std::move(fingerprint)};
}

} // namespace velmora
