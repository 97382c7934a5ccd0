// The realtime messaging client: one connection to the service and its channels by name.
//
// It connects as soon as it is created. Main thread only: it runs on that thread's Qt event
// loop, and every callback it makes (connection, channel, message, presence, completions)
// reaches its owner on the main thread through the main queue. Destroying the client closes
// its connection cleanly; after that no callback runs, and channels still held are inert.
#pragma once

#include "Velmora/platform/ably/Channel.h"
#include "Velmora/platform/ably/ClientOptions.h"
#include "Velmora/platform/ably/Connection.h"
#include "Velmora/platform/ably/Presence.h"

#include <map>
#include <memory>
#include <string>

namespace velmora::ably {

class Realtime {
public:
    explicit Realtime(ClientOptions options);
    ~Realtime();
    Realtime(const Realtime&) = delete;
    Realtime& operator=(const Realtime&) = delete;

    Connection& connection() { return *connection_; }
    const std::string& clientId() const { return connection_->options().clientId; }

    /// The channel of that name; the same object for the same name.
    std::shared_ptr<Channel> channel(const std::string& name);

    /// Closes the connection (see Connection::close()).
    void close() { connection_->close(); }

private:
    std::shared_ptr<int> alive_; // expires with the client: queued callbacks check it
    std::shared_ptr<Connection> connection_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
};

} // namespace velmora::ably
