/*
 * Owns one realtime client and hands out one shared wrapper per channel name, kept in a map.
 * close() ends the client for good, and the later calls check for that.
 */
#include "Velmora/ui/viewer/AblyWatchMessaging.h"

#include "Velmora/calls/AblyMessagingChannel.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/ably/Realtime.h"

namespace velmora {

AblyWatchMessaging::AblyWatchMessaging(ably::ClientOptions options)
    : client_(std::make_unique<ably::Realtime>(std::move(options)))
{
}

// Defined here because the header only forward-declares Realtime, and unique_ptr needs the full
// type to delete it.
AblyWatchMessaging::~AblyWatchMessaging() = default;

WatchMessaging::Factory AblyWatchMessaging::standardFactory()
{
    return [](const std::string& clientId) -> std::unique_ptr<WatchMessaging> {
        ably::ClientOptions options = AblyConfiguration::clientOptions(AblyConfiguration::builtInKey(), clientId);
        options.disconnectedRetryTimeout = AblyConfiguration::disconnectedRetryTimeout;
        options.suspendedRetryTimeout = AblyConfiguration::suspendedRetryTimeout;
        return std::make_unique<AblyWatchMessaging>(std::move(options));
    };
}

std::shared_ptr<MessagingChannel> AblyWatchMessaging::channel(const std::string& name)
{
    // The lookup adds an empty slot for a new name. After close() a new name therefore yields
    // null, while a known one still yields its old wrapper.
    auto& slot = channels_[name];
    if (!slot && client_) slot = std::make_shared<AblyMessagingChannel>(client_->channel(name));
    return slot;
}

void AblyWatchMessaging::onConnectionChange(std::function<void(bool connected)> callback)
{
    if (!client_) return;
    client_->connection().on([callback = std::move(callback)](const ably::Connection::StateChange& change) {
        // Every state but connected, including one still connecting, is reported as false.
        callback(change.current == ably::Connection::State::connected);
    });
}

void AblyWatchMessaging::close()
{
    if (!client_) return;
    client_->close();
    // Destroying the client ends every callback; the channel wrappers become inert.
    client_.reset();
}

} // namespace velmora
