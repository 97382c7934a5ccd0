/*
 * Runs a local WebSocket server that speaks enough of the Ably protocol for a client to connect,
 * attach, publish, keep presence and resume. onSocket() checks the key and binds the socket to a
 * new or resumed Connection; onFrame() decodes a frame and passes it to a handler, which updates
 * the channel, fans the result out and acknowledges it. A Connection outlives a dropped socket:
 * send() buffers channel traffic meanwhile, and timers remove its members and finally the
 * connection. Frames, timers and test calls change the same maps without locks, so they must share
 * the server's event loop thread.
 */
#include "tests/support/ably/AblyStandIn.h"

#include "Velmora/platform/ably/WireCodec.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <deque>

namespace velmora::testing {

using ably::PresenceMessage;
using ably::ProtocolMessage;
using ably::WireCodec;
using Action = ProtocolMessage::Action;

const std::string AblyStandIn::testKey = "vStand.kTest1:" + std::string(43, 's');

// The socket and timer handlers hold a connection only weakly, so erasing it from connections_
// ends it once the running call lets go. The attached channels and lastSerial survive a lost
// socket, which lets a resume go on where the client stopped.
struct AblyStandIn::Connection {
    std::string id;
    std::string key; // the resume key
    std::string clientId;
    WireCodec::Format format = WireCodec::Format::json;
    bool heartbeats = true;
    bool echo = true;
    bool silent = false;
    QWebSocket* socket = nullptr;
    std::set<std::string> attached;
    std::deque<ProtocolMessage> buffered; // channel traffic while the socket is gone
    // Highest msgSerial taken from this client; -1 before the first, so serial 0 is accepted.
    std::int64_t lastSerial = -1;
    std::unique_ptr<QTimer> heartbeat;
    std::unique_ptr<QTimer> expiry;     // forgets a dropped connection
    std::unique_ptr<QTimer> leaveTimer; // removes a dropped connection's members
};

// `serial` moves one step per published frame, however many messages or presence events the frame
// holds; the channelSerial strings are built from it.
struct AblyStandIn::ChannelState {
    std::map<std::string, PresenceMessage> members; // by member key
    std::vector<ably::Message> history;
    std::int64_t serial = 0;
};

namespace {

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Ids of the leaves the stand-in publishes for members of gone connections, as
// "<prefix><frame>:<index>"; connection ids begin with "standin-", so none is a prefix of these.
constexpr const char* leaveIdPrefix = "velmora-standin:";

// How many frames wait for a dropped connection to come back.
constexpr std::size_t maxBuffered = 1000;

// Asks for three non-empty parts, split at the first dot and the first colon. In "a.b:c" the dot
// is at 1 and the colon at 3, so 3 > 2 and 4 < 5 hold; "a.:c" fails because its colon, at 2, is
// not beyond 2.
bool wellFormedKey(const std::string& key)
{
    const auto dot = key.find('.');
    const auto colon = key.find(':');
    return dot != std::string::npos && colon != std::string::npos && dot > 0 && colon > dot + 1 && colon + 1 < key.size();
}

ProtocolMessage errorMessage(Action action, long code, int status, std::string text, std::string channel = {})
{
    auto m = ProtocolMessage::of(action, std::move(channel));
    m.error = ably::ErrorInfo{code, status, std::move(text)};
    return m;
}

} // namespace

AblyStandIn::AblyStandIn(Options options) : options_(options) {}
AblyStandIn::AblyStandIn() : AblyStandIn(Options{}) {}
AblyStandIn::~AblyStandIn() { stop(); }

bool AblyStandIn::start()
{
    // A second start() begins with no connections or channels, but refusals and counters set
    // earlier stay, since stop() does not touch them.
    stop();
    server_ = std::make_unique<QWebSocketServer>(QStringLiteral("ably-standin"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, so servers of tests running side by side do not
    // collide.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        server_.reset();
        return false;
    }
    port_ = server_->serverPort();
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this] {
        while (server_ && server_->hasPendingConnections()) onSocket(server_->nextPendingConnection());
    });
    return true;
}

void AblyStandIn::stop()
{
    // Each socket is unhooked before it is aborted. Otherwise its disconnected signal would run
    // onSocketGone(), which sets up new timers on a connection about to be cleared.
    for (auto& [id, connection] : connections_) {
        connection->heartbeat.reset();
        connection->expiry.reset();
        connection->leaveTimer.reset();
        if (QWebSocket* socket = connection->socket) {
            connection->socket = nullptr;
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
        }
    }
    connections_.clear();
    channels_.clear();
    if (server_) {
        server_->close();
        server_.reset();
    }
    port_ = 0;
}

void AblyStandIn::refuseKey(const std::string& key) { refusedKeys_.insert(key); }
void AblyStandIn::refuseChannel(const std::string& prefix) { refusedChannels_.push_back(prefix); }

void AblyStandIn::refusePresence(const std::string& prefix, bool refused)
{
    if (refused) refusedPresence_.insert(prefix);
    else refusedPresence_.erase(prefix);
}

// Cuts the sockets as a network failure would. Their signals stay connected, so onSocketGone()
// runs and the connections can still be resumed; an empty clientId means all of them.
void AblyStandIn::dropConnections(const std::string& clientId)
{
    std::vector<QWebSocket*> sockets;
    for (auto& [id, connection] : connections_)
        if (connection->socket && (clientId.empty() || connection->clientId == clientId)) sockets.push_back(connection->socket);
    for (QWebSocket* socket : sockets) socket->abort();
}

// Unlike dropConnections(), this removes the connection itself, so a later resume with its key is
// refused and the client gets a new connection.
void AblyStandIn::forgetConnections(const std::string& clientId)
{
    std::vector<std::shared_ptr<Connection>> forgotten;
    for (auto& [id, connection] : connections_)
        if (clientId.empty() || connection->clientId == clientId) forgotten.push_back(connection);
    for (const auto& connection : forgotten) {
        // `forgotten` still holds the connection here; without that, the erase could free the id
        // that the next line reads.
        connections_.erase(connection->id);
        removeMembersOf(connection->id);
        if (QWebSocket* socket = connection->socket) {
            connection->socket = nullptr;
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
        }
    }
}

void AblyStandIn::loseChannel(const std::string& name)
{
    // The empty `except` sends the leaves to all attached connections, the members' own included.
    // They go out before the ATTACHED that reports the loss, which carries no resumed flag.
    removeMembers(name, [](const PresenceMessage&) { return true; }, {});
    auto& state = channel(name);
    auto attached = ProtocolMessage::of(Action::attached, name);
    attached.channelSerial = name + ":" + std::to_string(state.serial);
    attached.error = ably::ErrorInfo{50000, 500, "Channel continuity lost"};
    for (auto& [id, connection] : connections_)
        if (connection->attached.count(name)) send(*connection, attached);
}

// Only the outgoing side goes quiet: frames from the client are still handled, and what send()
// discards meanwhile is not buffered for later. An empty clientId matches only connections without
// a client id, not all of them.
void AblyStandIn::silence(const std::string& clientId, bool silent)
{
    for (auto& [id, connection] : connections_)
        if (connection->clientId == clientId) connection->silent = silent;
}

std::vector<PresenceMessage> AblyStandIn::members(const std::string& name) const
{
    std::vector<PresenceMessage> result;
    if (auto it = channels_.find(name); it != channels_.end())
        for (const auto& [key, member] : it->second->members) result.push_back(member);
    return result;
}

std::vector<ably::Message> AblyStandIn::published(const std::string& name) const
{
    // A lookup with find() leaves channels_ unchanged, where channel() would create an entry for
    // an unknown name.
    auto it = channels_.find(name);
    return it == channels_.end() ? std::vector<ably::Message>{} : it->second->history;
}

int AblyStandIn::openConnections(const std::string& clientId) const
{
    int n = 0;
    for (const auto& [id, connection] : connections_)
        if (connection->socket && (clientId.empty() || connection->clientId == clientId)) ++n;
    return n;
}

// Creates the state at first use. It lives behind a pointer, so the reference returned stays good
// while other channels are added, until stop() clears them.
AblyStandIn::ChannelState& AblyStandIn::channel(const std::string& name)
{
    auto& slot = channels_[name];
    if (!slot) slot = std::make_unique<ChannelState>();
    return *slot;
}

void AblyStandIn::onSocket(QWebSocket* socket)
{
    socket->setParent(server_.get()); // whatever is still open goes with the server at stop()
    const QUrlQuery query(socket->requestUrl());
    auto param = [&](const char* name) { return query.queryItemValue(name, QUrl::FullyDecoded).toStdString(); };
    // Settled before the key is checked, because a refusal too must be sent in the encoding the
    // client asked for. An unknown name falls back to JSON.
    const auto format = WireCodec::formatFromName(param("format")).value_or(WireCodec::Format::json);
    const std::string key = param("key");

    auto refuse = [&](long code, const char* text) {
        ++stats_.refused;
        const std::string frame = WireCodec::encode(errorMessage(Action::error, code, 401, text), format);
        if (format == WireCodec::Format::msgpack) socket->sendBinaryMessage(QByteArray::fromStdString(frame));
        else socket->sendTextMessage(QString::fromStdString(frame));
        socket->close();
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    };
    if (!wellFormedKey(key)) return refuse(40101, "Invalid key");
    if (refusedKeys_.count(key)) return refuse(40101, "Invalid credentials");

    std::shared_ptr<Connection> connection;
    std::optional<ably::ErrorInfo> resumeError;
    if (const std::string resume = param("resume"); !resume.empty()) {
        // A resume needs both the key and the same client id, so one client cannot take over
        // another's connection by key alone.
        for (auto& [id, c] : connections_)
            if (c->key == resume && c->clientId == param("clientId")) connection = c;
        if (connection) {
            if (QWebSocket* old = connection->socket) { // a half-open old socket loses
                connection->socket = nullptr;
                QObject::disconnect(old, nullptr, nullptr, nullptr);
                old->abort();
                old->deleteLater();
            }
            // Both timers belong to the lost socket. Dropping them keeps the members and the
            // connection from being removed now that the client is back.
            connection->expiry.reset();
            connection->leaveTimer.reset();
            connection->silent = false;
            ++stats_.resumes;
        } else {
            // A failed resume does not refuse the client: it gets a new connection below, and the
            // CONNECTED frame carries this error so that it knows its state is gone.
            resumeError = ably::ErrorInfo{80008, 400, "Unable to resume connection"};
        }
    }
    if (!connection) {
        connection = std::make_shared<Connection>();
        ++nextId_;
        connection->id = "standin-" + std::to_string(nextId_) + "-" + std::to_string(nowMs() % 100000);
        connection->key = connection->id + "!" + std::to_string(reinterpret_cast<std::uintptr_t>(connection.get()));
        connection->clientId = param("clientId");
        connections_[connection->id] = connection;
        ++stats_.connects;
    }
    // These follow the new socket's URL even on a resume. Buffered frames are kept unencoded, so
    // they go out in the new format.
    connection->format = format;
    connection->heartbeats = param("heartbeats") != "false";
    connection->echo = param("echo") != "false";
    connection->socket = socket;

    // The handlers get a weak pointer; a shared one would keep the connection alive for as long as
    // the socket, after it was erased from connections_.
    std::weak_ptr<Connection> weak = connection;
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, weak](const QString& text) {
        if (auto c = weak.lock()) onFrame(c, text.toStdString());
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this, weak](const QByteArray& bytes) {
        if (auto c = weak.lock()) onFrame(c, bytes.toStdString());
    });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, weak, socket] {
        socket->deleteLater();
        auto c = weak.lock();
        // A socket that was replaced or given up no longer matches, so its late signal cannot mark
        // a resumed connection as gone.
        if (c && c->socket == socket) onSocketGone(c);
    });

    auto connected = ProtocolMessage::of(Action::connected);
    connected.connectionId = connection->id;
    connected.error = resumeError;
    connected.connectionDetails = nlohmann::json{
        {"clientId", connection->clientId.empty() ? nlohmann::json(nullptr) : nlohmann::json(connection->clientId)},
        {"connectionKey", connection->key},
        {"maxIdleInterval", options_.maxIdleInterval.count()},
        {"connectionStateTtl", options_.connectionStateTtl.count()},
        {"maxMessageSize", 65536},
        {"maxInboundRate", 1000},
        {"maxFrameSize", 524288},
        {"serverId", "velmora-standin"},
    };
    send(*connection, connected);

    // On a resume this replaces the earlier timer. It keeps running while the socket is gone, and
    // its handler then does nothing.
    connection->heartbeat = std::make_unique<QTimer>();
    connection->heartbeat->setInterval(options_.maxIdleInterval);
    QObject::connect(connection->heartbeat.get(), &QTimer::timeout, [this, weak] {
        auto c = weak.lock();
        if (!c || !c->socket || c->silent) return;
        // A client that asked for no heartbeat frames gets a WebSocket ping instead, so the link
        // still carries traffic.
        if (c->heartbeats) send(*c, ProtocolMessage::of(Action::heartbeat));
        else c->socket->ping();
    });
    connection->heartbeat->start();
}

void AblyStandIn::send(Connection& connection, const ProtocolMessage& message)
{
    // Silence is checked before the missing socket, so a silent connection neither sends nor
    // buffers.
    if (connection.silent) return;
    if (!connection.socket) {
        // Only frames that name a channel wait for a resume; acknowledgements and heartbeats are
        // dropped. Once the buffer is full, the newer frames are lost and the older ones stay.
        if (!message.channel.empty() && connection.buffered.size() < maxBuffered) connection.buffered.push_back(message);
        return;
    }
    const std::string frame = WireCodec::encode(message, connection.format);
    if (connection.format == WireCodec::Format::msgpack) connection.socket->sendBinaryMessage(QByteArray::fromStdString(frame));
    else connection.socket->sendTextMessage(QString::fromStdString(frame));
}

// Starts two separate countdowns. A client that returns after presenceGrace but before
// connectionStateTtl gets its connection back, though its members have already left; after the TTL
// the connection is gone as well.
void AblyStandIn::onSocketGone(const std::shared_ptr<Connection>& connection)
{
    connection->socket = nullptr;
    std::weak_ptr<Connection> weak = connection;
    connection->expiry = std::make_unique<QTimer>();
    connection->expiry->setSingleShot(true);
    QObject::connect(connection->expiry.get(), &QTimer::timeout, [this, weak] {
        auto c = weak.lock();
        if (!c || c->socket) return;
        // If the leave timer has already fired, this finds no members and publishes nothing.
        removeMembersOf(c->id);
        connections_.erase(c->id);
    });
    connection->expiry->start(options_.connectionStateTtl);
    connection->leaveTimer = std::make_unique<QTimer>();
    connection->leaveTimer->setSingleShot(true);
    QObject::connect(connection->leaveTimer.get(), &QTimer::timeout, [this, weak] {
        if (auto c = weak.lock(); c && !c->socket) removeMembersOf(c->id);
    });
    connection->leaveTimer->start(options_.presenceGrace);
}

void AblyStandIn::onFrame(const std::shared_ptr<Connection>& connection, const std::string& frame)
{
    auto message = WireCodec::decode(frame, connection->format);
    if (!message) {
        // The connection stays open after an unreadable frame, and later frames are handled as
        // usual.
        send(*connection, errorMessage(Action::error, 40000, 400, "Unreadable frame"));
        return;
    }
    switch (message->action) {
    case Action::heartbeat: {
        auto reply = ProtocolMessage::of(Action::heartbeat);
        reply.id = message->id;
        send(*connection, reply);
        break;
    }
    case Action::close: {
        ++stats_.closes;
        // CLOSED must go out while the socket is still set; afterwards send() would drop it, as it
        // names no channel.
        send(*connection, ProtocolMessage::of(Action::closed));
        removeMembersOf(connection->id);
        if (QWebSocket* socket = connection->socket) {
            // Cleared before close(), so the disconnected handler only deletes the socket and does
            // not start the timers for a connection that ended on purpose.
            connection->socket = nullptr;
            socket->close();
        }
        connections_.erase(connection->id);
        break;
    }
    case Action::attach: handleAttach(*connection, *message); break;
    case Action::detach:
        connection->attached.erase(message->channel);
        send(*connection, ProtocolMessage::of(Action::detached, message->channel));
        break;
    case Action::message: handleMessage(*connection, std::move(*message)); break;
    case Action::presence: handlePresence(*connection, std::move(*message)); break;
    default: break;
    }
}

void AblyStandIn::handleAttach(Connection& connection, const ProtocolMessage& message)
{
    const std::string& name = message.channel;
    if (isRefusedChannel(name)) {
        send(connection, errorMessage(Action::error, 40160, 401, "Channel denied", name));
        return;
    }
    auto& state = channel(name);
    // Continuity holds when this connection was attached and the client says where it was.
    const bool resumed = connection.attached.count(name) && !message.channelSerial.empty();
    // Must come after `resumed` is worked out; otherwise a first attach that brings a serial would
    // count as resumed.
    connection.attached.insert(name);
    auto attached = ProtocolMessage::of(Action::attached, name);
    attached.channelSerial = name + ":" + std::to_string(state.serial);
    if (!state.members.empty()) attached.flags |= ProtocolMessage::hasPresence;
    if (resumed) attached.flags |= ProtocolMessage::resumed;
    send(connection, attached);
    // What arrived for this channel while the socket was gone follows the attach.
    std::deque<ProtocolMessage> kept;
    std::vector<ProtocolMessage> flush;
    // Splits the buffer by channel and keeps the order in both halves; frames for other channels
    // wait for their own attach.
    for (auto& m : connection.buffered) (m.channel == name ? flush.emplace_back(std::move(m)) : kept.emplace_back(std::move(m)));
    connection.buffered.swap(kept);
    // Without continuity the waiting frames are discarded, since the ATTACHED just sent told the
    // client that it did not resume.
    if (resumed)
        for (const auto& m : flush) send(connection, m);
    // The same condition set hasPresence above, so a client told to expect members gets a SYNC.
    if (!state.members.empty()) sendSync(connection, name);
}

// Sends the members in pages that share one sync id, each with the cursor of the next page. Five
// members at page size 2 start pages at 0, 2 and 4, with cursors "2", "4" and an empty one that
// marks the end.
void AblyStandIn::sendSync(Connection& connection, const std::string& name)
{
    const auto& members = channel(name).members;
    const std::string syncId = "sync" + std::to_string(++nextId_);
    std::vector<PresenceMessage> all;
    for (const auto& [key, member] : members) all.push_back(member);
    // At least 1, since a page size of 0 would never move `start` forward.
    const std::size_t pageSize = std::max<std::size_t>(options_.syncPageSize, 1);
    for (std::size_t start = 0; start < all.size(); start += pageSize) {
        auto page = ProtocolMessage::of(Action::sync, name);
        const bool last = start + pageSize >= all.size();
        page.channelSerial = syncId + ":" + (last ? std::string() : std::to_string(start + pageSize));
        for (std::size_t i = start; i < std::min(all.size(), start + pageSize); ++i) {
            PresenceMessage p = all[i];
            p.action = PresenceMessage::Action::present;
            page.presence.push_back(std::move(p));
        }
        send(connection, page);
    }
}

// Decides whether a frame is new. With lastSerial 4, serial 3 is acknowledged again and not
// handled, while 5 is taken and becomes the last. A frame without a serial comes in as -1 and is
// always admitted, leaving lastSerial as it was.
bool AblyStandIn::admit(Connection& connection, std::int64_t serial)
{
    if (serial >= 0 && serial <= connection.lastSerial) { // sent again after a resume: already done
        answer(connection, serial);
        return false;
    }
    connection.lastSerial = std::max(connection.lastSerial, serial);
    return true;
}

// Sends ACK, or NACK when there is an error, for exactly one serial. An answer names no channel,
// so it is lost while the socket is gone; a client that then repeats the frame gets its answer
// from admit().
void AblyStandIn::answer(Connection& connection, std::int64_t serial, std::optional<ably::ErrorInfo> error)
{
    auto m = ProtocolMessage::of(error ? Action::nack : Action::ack);
    m.msgSerial = serial;
    m.count = 1;
    m.error = std::move(error);
    send(connection, m);
}

void AblyStandIn::handleMessage(Connection& connection, ProtocolMessage message)
{
    const std::int64_t serial = message.msgSerial.value_or(-1);
    if (!admit(connection, serial)) return;
    auto nack = [&](long code, const char* text) { answer(connection, serial, ably::ErrorInfo{code, 400, text}); };
    if (isRefusedChannel(message.channel)) return nack(40160, "Channel denied");
    auto& state = channel(message.channel);
    const std::int64_t timestamp = stamp();
    const std::string frameId = connection.id + ":" + std::to_string(serial);
    // All messages are checked before anything is stored or sent, so one with a foreign client id
    // rejects the whole frame. Ids add the index to the frame id: the second message of serial 7
    // ends in ":7:1".
    for (std::size_t i = 0; i < message.messages.size(); ++i) {
        auto& m = message.messages[i];
        if (!m.clientId.empty() && m.clientId != connection.clientId) return nack(40012, "Mismatched client id");
        if (m.clientId.empty()) m.clientId = connection.clientId;
        m.id = frameId + ":" + std::to_string(i);
        m.connectionId = connection.id;
        m.timestamp = timestamp;
    }
    for (const auto& m : message.messages) state.history.push_back(m);
    message.id = frameId;
    message.connectionId = connection.id;
    message.timestamp = timestamp;
    // The serial belongs to the sender's own numbering and would mean nothing to the other
    // receivers.
    message.msgSerial.reset();
    message.channelSerial = message.channel + ":" + std::to_string(++state.serial);
    // The sender's echo, if it is attached and wants one, goes out before the ACK.
    fanOut(message, connection);
    answer(connection, serial);
}

void AblyStandIn::handlePresence(Connection& connection, ProtocolMessage message)
{
    const std::int64_t serial = message.msgSerial.value_or(-1);
    if (!admit(connection, serial)) return;
    auto nack = [&](long code, const char* text) { answer(connection, serial, ably::ErrorInfo{code, 400, text}); };
    if (isRefusedChannel(message.channel)) return nack(40160, "Channel denied");
    // A prefix refuses presence alone, so messages on such a channel still pass. The search is
    // anchored at position 0, and each refusal is counted for the test to read.
    for (const auto& prefix : refusedPresence_) {
        if (message.channel.rfind(prefix, 0) == 0) {
            ++stats_.presenceRefused;
            return nack(40160, "Presence denied");
        }
    }
    // "*" stands for any client id rather than one member, so it cannot name who is present.
    if (connection.clientId.empty() || connection.clientId == "*") return nack(91000, "Presence needs a client id");
    auto& state = channel(message.channel);
    const std::int64_t timestamp = stamp();
    // "<connection id>:<msgSerial>:<index>": clients order one member's events by the serial,
    // then the index, so every event gets its own id and a SYNC's PRESENT keeps the last one's.
    const std::string frameId = connection.id + ":" + std::to_string(serial);
    std::vector<PresenceMessage> events;
    for (std::size_t i = 0; i < message.presence.size(); ++i) {
        PresenceMessage p = message.presence[i];
        if (!p.clientId.empty() && p.clientId != connection.clientId) return nack(40012, "Mismatched client id");
        p.clientId = connection.clientId;
        p.connectionId = connection.id;
        p.id = frameId + ":" + std::to_string(i);
        p.timestamp = timestamp;
        const std::string key = p.memberKey();
        // Read before the event changes the map, and again for each event: two enters of a new
        // member in one frame become an enter and then an update.
        const bool present = state.members.count(key) != 0;
        switch (p.action) {
        case PresenceMessage::Action::enter:
        case PresenceMessage::Action::update:
        case PresenceMessage::Action::present:
            // Entering again is an update; updating before entering is an enter.
            p.action = present ? PresenceMessage::Action::update : PresenceMessage::Action::enter;
            state.members[key] = p;
            // Only the stored copy becomes PRESENT, ready for a later SYNC; the event sent to the
            // channel keeps its enter or update.
            state.members[key].action = PresenceMessage::Action::present;
            events.push_back(p);
            break;
        case PresenceMessage::Action::leave:
            if (present) {
                if (p.data.is_null()) { // a leave without data carries the member's last data
                    p.data = state.members[key].data;
                    p.encoding = state.members[key].encoding;
                }
                state.members.erase(key);
                events.push_back(p);
            }
            break;
        case PresenceMessage::Action::absent: break;
        }
    }
    // A leave for someone who is not a member produces no event. Such a frame is still
    // acknowledged, but nothing is sent and the channel serial does not move.
    if (!events.empty()) {
        auto out = ProtocolMessage::of(Action::presence, message.channel);
        out.id = frameId;
        out.connectionId = connection.id;
        out.timestamp = timestamp;
        out.channelSerial = message.channel + ":" + std::to_string(++state.serial);
        out.presence = std::move(events);
        fanOut(out, connection);
    }
    answer(connection, serial);
}

// Goes through every channel, since members are stored by channel and not by connection. The id
// may be a reference into a Connection, so the caller must keep that object alive during the call.
void AblyStandIn::removeMembersOf(const std::string& connectionId)
{
    std::vector<std::string> names;
    for (const auto& [name, state] : channels_) names.push_back(name);
    for (const auto& name : names)
        removeMembers(name, [&](const PresenceMessage& m) { return m.connectionId == connectionId; }, connectionId);
}

void AblyStandIn::removeMembers(const std::string& name, const std::function<bool(const PresenceMessage&)>& which,
                                const std::string& except)
{
    auto& state = channel(name);
    std::vector<PresenceMessage> gone;
    for (auto it = state.members.begin(); it != state.members.end();) {
        if (which(it->second)) {
            gone.push_back(it->second);
            it = state.members.erase(it);
        } else {
            ++it;
        }
    }
    // Returning here keeps the serial and the id counter unchanged when nobody matched, so
    // repeated calls are harmless.
    if (gone.empty()) return;
    // The service, not the member's connection, publishes these leaves: their ids must not
    // begin with that connection's id (nor repeat the id of the member's last event), so
    // clients order them against the member's state by time rather than by id.
    auto out = ProtocolMessage::of(Action::presence, name);
    // One frame carries all the leaves, and each adds its index: with frame number 12 the first
    // two end in "12:0" and "12:1".
    out.id = std::string(leaveIdPrefix) + std::to_string(++nextId_);
    out.timestamp = stamp();
    out.channelSerial = name + ":" + std::to_string(++state.serial);
    for (std::size_t i = 0; i < gone.size(); ++i) {
        PresenceMessage p = std::move(gone[i]);
        p.action = PresenceMessage::Action::leave;
        p.id = out.id + ":" + std::to_string(i);
        p.timestamp = out.timestamp;
        out.presence.push_back(std::move(p));
    }
    // `except` is the connection whose members are going, which is not told of its own leaves.
    // Connection ids are never empty, so an empty `except` leaves nobody out.
    for (auto& [id, connection] : connections_)
        if (id != except && connection->attached.count(name)) send(*connection, out);
}

void AblyStandIn::fanOut(const ProtocolMessage& message, const Connection& sender)
{
    for (auto& [id, connection] : connections_) {
        if (!connection->attached.count(message.channel)) continue;
        // Switching echo off holds back only messages; the sender still gets its own presence
        // events. The sender is recognised by address, so callers must pass the stored object and
        // not a copy.
        if (connection.get() == &sender && !sender.echo && message.action == Action::message) continue;
        send(*connection, message);
    }
}

// Never goes backwards: if the last stamp was 1000 and the system clock now says 990, the result
// is 1000. Clients that order events by time rely on this, though two stamps may be equal.
std::int64_t AblyStandIn::stamp()
{
    lastStamp_ = std::max(lastStamp_, nowMs());
    return lastStamp_;
}

// Matches only at the start of the name: the prefix "room:" refuses "room:a" but not "myroom:a".
// An empty prefix refuses every channel.
bool AblyStandIn::isRefusedChannel(const std::string& name) const
{
    for (const auto& prefix : refusedChannels_)
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

} // namespace velmora::testing
