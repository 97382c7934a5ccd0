// The two-way call's lobby: while a shared session's camera channel is attached, the app's
// call is open there as the host, on a messaging connection of its own (the call's presence
// would otherwise replace the camera's own presence, which viewers find the camera by).
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/Log.h"

namespace velmora {

void CameraAblyController::openCallLobby()
{
    const std::shared_ptr<TwoWayCamera>& call = deps_.twoWayCall;
    if (!call || call->lobby() || callClient_ || !sharingState_ || !hasAttachedChannel_ || roomName_.empty()) return;
    callClientId_ = clientId_ + "-call";
    ably::ClientOptions options = AblyConfiguration::clientOptions(AblyConfiguration::builtInKey(), callClientId_);
    options.clock = &clock_;
    if (deps_.adjustClientOptions) deps_.adjustClientOptions(options);
    options.clientId = callClientId_;
    callClient_ = std::make_unique<ably::Realtime>(options);
    callChannel_ = callClient_->channel(AblyConfiguration::cameraChannelPrefix + roomName_);

    TwoWayConfiguration configuration;
    configuration.hostCode = shareCode_.value_or(std::string());
    configuration.hostRoom = roomName_;
    configuration.isHost = true;
    configuration.joinedFromShare = true;
    configuration.cameraOnAtStart = isSharedCameraEnabled_;
    configuration.initialMicrophoneMuted = isAudioMuted_;
    std::weak_ptr<int> alive = alive_;
    ably::Realtime* client = callClient_.get();
    // The call's leave() closes its connection, whoever calls it.
    const auto closeClient = [this, alive, client] {
        if (alive.expired() || callClient_.get() != client) return;
        callClient_->close();
        // Dropped once this call chain has returned: the client may still be on the stack.
        auto closing = std::make_shared<std::unique_ptr<ably::Realtime>>(std::move(callClient_));
        auto channel = std::move(callChannel_);
        deps_.mainExecutor([closing, channel] {});
        callClientId_.clear();
    };
    call->open(std::make_shared<AblyMessagingChannel>(callChannel_), callClientId_, configuration,
               configuration.hostCode, closeClient);
    callChannel_->attach();
    log::line("[Duplex] call lobby open in room: " + loggableText(roomName_));
}

void CameraAblyController::closeCallLobby()
{
    // Only the lobby this controller opened; leave() runs the close above.
    if (deps_.twoWayCall && callClient_) deps_.twoWayCall->leave();
}

} // namespace velmora
