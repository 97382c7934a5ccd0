/*
 * Runs a second realtime client under the camera's client id plus "-call" and hands its channel to
 * the two-way call as host. open() wires the connection callback, passes the call a closure that
 * tears the client down, then attaches; close() only asks the call to leave, which runs that
 * closure. A non-null client_ marks the lobby as open, and the callbacks compare it with the
 * client they were made for, so one left over from an earlier opening does nothing.
 */
#include "Velmora/control/CallLobby.h"

#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/ably/Realtime.h"
#include "base/Log.h"

namespace velmora {

CallLobby::CallLobby(Clock& clock, Timer::Executor mainExecutor, std::shared_ptr<TwoWayCamera> call,
                     std::function<void(ably::ClientOptions&)> adjustClientOptions,
                     std::function<void(const std::string& connectionId)> onConnection)
    : clock_(clock),
      mainExecutor_(std::move(mainExecutor)),
      call_(std::move(call)),
      adjustClientOptions_(std::move(adjustClientOptions)),
      onConnection_(std::move(onConnection))
{
}

CallLobby::~CallLobby() = default;

void CallLobby::open(const Opening& opening)
{
    if (!call_ || call_->lobby() || client_) return;
    clientId_ = opening.cameraClientId + "-call";
    ably::ClientOptions options = AblyConfiguration::clientOptions(AblyConfiguration::builtInKey(), clientId_);
    options.clock = &clock_;
    if (adjustClientOptions_) adjustClientOptions_(options);
    // Set again because the adjustment may have changed it: the connection must use the same id
    // the call is given below.
    options.clientId = clientId_;
    client_ = std::make_unique<ably::Realtime>(options);
    channel_ = client_->channel(AblyConfiguration::cameraChannelPrefix + opening.room);
    std::weak_ptr<int> alive = alive_;
    ably::Realtime* client = client_.get();
    // A connection that comes back without resuming has a new id: each is vouched for.
    client_->connection().on(ably::Connection::State::connected, [this, alive, client](const auto&) {
        // The alive test has to come first, as the other operands read members of this object.
        if (!alive.expired() && client_.get() == client && onConnection_) onConnection_(client->connection().id());
    });

    TwoWayConfiguration configuration;
    configuration.hostCode = opening.hostCode;
    configuration.hostRoom = opening.room;
    configuration.isHost = true;
    configuration.joinedFromShare = true;
    configuration.cameraOnAtStart = opening.cameraOn;
    configuration.initialMicrophoneMuted = opening.microphoneMuted;
    const auto closeClient = [this, alive, client] {
        // A repeated run stops here too: client_ was moved from the first time and no longer
        // equals the captured pointer.
        if (alive.expired() || client_.get() != client) return;
        if (onConnection_) onConnection_(std::string());
        client_->close();
        // Dropped once this call chain has returned: the client may still be on the stack.
        auto closing = std::make_shared<std::unique_ptr<ably::Realtime>>(std::move(client_));
        auto channel = std::move(channel_);
        // The empty task only holds the last references until the executor has run it.
        mainExecutor_([closing, channel] {});
        clientId_.clear();
    };
    call_->open(std::make_shared<AblyMessagingChannel>(channel_), clientId_, configuration, configuration.hostCode,
                closeClient);
    channel_->attach();
    log::line("[Duplex] call lobby open in room: " + loggableText(opening.room));
}

void CallLobby::close()
{
    // Only the lobby this object opened; leave() runs the close above.
    if (call_ && client_) call_->leave();
}

} // namespace velmora
