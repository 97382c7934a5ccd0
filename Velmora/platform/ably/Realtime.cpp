/*
 * Owns the connection and the channels by name, and passes messages to the channel they name and
 * connection states to every channel.
 */
#include "Velmora/platform/ably/Realtime.h"

namespace velmora::ably {

Realtime::Realtime(ClientOptions options)
    : alive_(std::make_shared<int>(0)), connection_(std::make_shared<Connection>(std::move(options), alive_))
{
    connection_->onChannelMessage = [this](const ProtocolMessage& message) {
        auto it = channels_.find(message.channel);
        if (it != channels_.end()) it->second->onProtocolMessage(message);
    };
    connection_->onStateInternal = [this](Connection::State, Connection::State current, const std::optional<Error>& reason) {
        for (auto& [name, channel] : channels_) channel->onConnectionState(current, reason);
    };
    // Connects only once both handlers are set, so they miss nothing.
    connection_->connect();
}

Realtime::~Realtime()
{
    // Expires first, so deferred callbacks that check it stop touching these objects. Callers may
    // still hold channels, hence the invalidate below.
    alive_.reset();
    connection_->onChannelMessage = nullptr;
    connection_->onStateInternal = nullptr;
    for (auto& [name, channel] : channels_) channel->invalidate();
    channels_.clear();
    connection_.reset();
}

std::shared_ptr<Channel> Realtime::channel(const std::string& name)
{
    // Creates an empty slot for a new name; later calls return the same channel.
    auto& slot = channels_[name];
    if (!slot) {
        auto clock = connection_->options().clock;
        slot = std::make_shared<Channel>(name, connection_, alive_, clock ? *clock : Clock::system());
    }
    return slot;
}

} // namespace velmora::ably
