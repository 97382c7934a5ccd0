// A server of the realtime messaging protocol on loopback, standing in for the service in
// integration tests (ours, and the official JavaScript client's).
//
// It speaks both wire formats (per connection, from the "format" query parameter) and does
// what the clients of this system use: connect with an API key and client id (CONNECTED with
// connectionDetails), heartbeats (HEARTBEAT frames, or WebSocket pings for clients that ask
// for "heartbeats=false"), resume, attach and detach, publish fan-out with ACK/NACK, presence
// with SYNC pages to late joiners, and close. Tests can refuse a key or a channel, drop a
// connection as a network fault would, or silence it.
//
// Runs on the thread that created it, on that thread's Qt event loop (tests run it on the main
// thread beside the client). stop() closes everything; after it no handler runs.
#pragma once

#include "Velmora/platform/ably/ClientOptions.h"
#include "Velmora/platform/ably/Message.h"
#include "Velmora/platform/ably/PresenceMessage.h"
#include "Velmora/platform/ably/ProtocolMessage.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace velmora::testing {

class AblyStandIn {
public:
    struct Options {
        /// The longest the server stays quiet; it sends a heartbeat this often.
        std::chrono::milliseconds maxIdleInterval{15000};
        /// How long a dropped connection can be resumed.
        std::chrono::milliseconds connectionStateTtl{120000};
        /// How long a dropped connection's presence members stay before they leave.
        std::chrono::milliseconds presenceGrace{15000};
        /// Members per SYNC page.
        std::size_t syncPageSize = 100;
    };

    /// Counts of what happened, for tests to wait on.
    struct Stats {
        int connects = 0; // new connections
        int resumes = 0;  // connections resumed
        int refused = 0;  // refused keys
        int closes = 0;   // CLOSE received
        int presenceRefused = 0; // presence messages refused (refusePresence())
    };

    /// A well-formed key the stand-in accepts (app id, key id and secret of the usual lengths).
    static const std::string testKey;

    explicit AblyStandIn(Options options);
    AblyStandIn();
    ~AblyStandIn();
    AblyStandIn(const AblyStandIn&) = delete;
    AblyStandIn& operator=(const AblyStandIn&) = delete;

    /// Listens on 127.0.0.1 on a free port. False when it cannot listen.
    bool start();
    void stop();
    int port() const { return port_; }
    /// Client options' endpoint for this server.
    ably::ClientOptions::Endpoint endpoint() const { return {"127.0.0.1", port_, false}; }
    /// Options of a client of this server: the test key, `clientId` and this endpoint.
    ably::ClientOptions clientOptions(const std::string& clientId) const
    {
        ably::ClientOptions options;
        options.key = testKey;
        options.clientId = clientId;
        options.endpoint = endpoint();
        return options;
    }

    /// Connections with this key are refused with error 40101.
    void refuseKey(const std::string& key);
    /// Channels whose name starts with `prefix` refuse attach and publish (error 40160).
    void refuseChannel(const std::string& prefix);
    /// While `refused`, channels whose name starts with `prefix` refuse every presence message
    /// (error 40160); attaching and subscribing still work.
    void refusePresence(const std::string& prefix, bool refused);
    /// Cuts the sockets of every connection, or of one client id's, without a goodbye, as a
    /// network fault would; the connections can be resumed.
    void dropConnections(const std::string& clientId = {});
    /// Cuts the sockets of one client id's connections (or of all) and forgets them, as the
    /// service does once a connection's state has expired: their presence members leave, and
    /// a client coming back cannot resume and gets a new connection.
    void forgetConnections(const std::string& clientId = {});
    /// Loses a channel's continuity, as a service fault would: its presence members leave, and
    /// every connection attached to it gets an unasked ATTACHED without RESUMED.
    void loseChannel(const std::string& channel);
    /// Stops (or resumes) sending anything to one client id's connections, heartbeats included.
    void silence(const std::string& clientId, bool silent);

    std::vector<ably::PresenceMessage> members(const std::string& channel) const;
    std::vector<ably::Message> published(const std::string& channel) const;
    /// Connections with an open socket, of every client id or of one.
    int openConnections(const std::string& clientId = {}) const;
    const Stats& stats() const { return stats_; }

    struct Connection;
    struct ChannelState;

private:
    void onSocket(QWebSocket* socket);
    void onFrame(const std::shared_ptr<Connection>& connection, const std::string& frame);
    void onSocketGone(const std::shared_ptr<Connection>& connection);
    void handleAttach(Connection& connection, const ably::ProtocolMessage& message);
    /// False for a message already handled (resent after a resume), which is acknowledged again.
    bool admit(Connection& connection, std::int64_t serial);
    /// ACK, or NACK with `error`, of one message.
    void answer(Connection& connection, std::int64_t serial, std::optional<ably::ErrorInfo> error = std::nullopt);
    void handleMessage(Connection& connection, ably::ProtocolMessage message);
    void handlePresence(Connection& connection, ably::ProtocolMessage message);
    void sendSync(Connection& connection, const std::string& channel);
    void removeMembersOf(const std::string& connectionId);
    /// The members of `channel` that `which` picks leave; the leaves go to every connection
    /// attached to it but `except`.
    void removeMembers(const std::string& channel, const std::function<bool(const ably::PresenceMessage&)>& which,
                       const std::string& except);
    void send(Connection& connection, const ably::ProtocolMessage& message);
    void fanOut(const ably::ProtocolMessage& message, const Connection& sender);
    ChannelState& channel(const std::string& name);
    bool isRefusedChannel(const std::string& channel) const;
    /// The time of a new event: the clock's milliseconds, never earlier than the last event's.
    std::int64_t stamp();

    Options options_;
    std::unique_ptr<QWebSocketServer> server_;
    int port_ = 0;
    std::set<std::string> refusedKeys_;
    std::vector<std::string> refusedChannels_;
    std::set<std::string> refusedPresence_;
    std::map<std::string, std::shared_ptr<Connection>> connections_; // by connection id
    std::map<std::string, std::unique_ptr<ChannelState>> channels_;
    Stats stats_;
    std::uint64_t nextId_ = 0;
    std::int64_t lastStamp_ = 0;
};

} // namespace velmora::testing
