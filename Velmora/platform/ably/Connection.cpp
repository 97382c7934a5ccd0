/*
 * Runs the state machine of one realtime connection, driven by transport handlers and timers.
 * connect() opens a transport, the service's CONNECTED makes it live in onConnected, and losses
 * meet in transportLost, which chooses disconnected or suspended and schedules a retry. Endings
 * without a retry pass through endConnection, from fail() or finishClose(). Outgoing messages stay
 * in pending_ from send() until onAck or failPending settles them, so they outlive a short loss of
 * the socket. setState calls onStateInternal synchronously, so state_ may have moved on again by
 * the time it returns.
 */
#include "Velmora/platform/ably/Connection.h"

#include "Velmora/platform/ably/ConnectionDetails.h"
#include "Velmora/platform/ably/WebSocketTransport.h"
#include "base/Log.h"

#include <QUrl>

#include <utility>
#include <vector>

namespace velmora::ably {
namespace {

// How long the service may take to answer a request (connect, close, attach, detach).
constexpr Clock::Duration requestTimeout = std::chrono::seconds(10);
// Opening the socket plus the service's CONNECTED.
constexpr Clock::Duration connectTimeout = std::chrono::seconds(15);
// Protocol version whose resume and channel-serial rules this client follows.
constexpr const char* protocolVersion = "3";

} // namespace

// The initializer of clock_ reads options_, so options_ must stay declared before it. A null clock
// falls back to the system clock; a given one is held by reference and must outlive the
// connection.
Connection::Connection(ClientOptions options, std::weak_ptr<void> alive)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : Clock::system()), alive_(std::move(alive))
{
}

Connection::~Connection()
{
    retryTimer_.reset();
    requestTimer_.reset();
    idleTimer_.reset();
    listeners_.clear();
    // Say goodbye when connected, so the service drops this client's presence at once.
    dropTransport(state_ == State::connected);
}

ListenerId Connection::on(StateCallback callback) { return listeners_.add(std::nullopt, std::move(callback)); }
ListenerId Connection::on(State state, StateCallback callback) { return listeners_.add(state, std::move(callback)); }
void Connection::off(ListenerId id) { listeners_.remove(id); }

const char* Connection::stateName(State state)
{
    // Indexed by the numeric value of State, so the order must match the enum.
    static const char* const names[] = {"initialized", "connecting", "connected", "disconnected",
                                        "suspended",   "closing",    "closed",    "failed"};
    return names[static_cast<int>(state)];
}

std::unique_ptr<Timer> Connection::after(Clock::Duration delay, std::function<void()> handler)
{
    // Timers are members: destroying one stops it, so the handler may use `this`.
    return Timer::onMain(delay, false, std::move(handler), clock_);
}

void Connection::connect()
{
    // A call while closing is ignored too: the caller has to wait for closed before connecting
    // again.
    if (state_ == State::connecting || state_ == State::connected || state_ == State::closing) return;
    const auto& endpoint = options_.endpoint;
    // There must be a colon with something before it: "app.id:secret" passes, ":secret" and an
    // empty key fail. The find() comes first because front() needs a non-empty string.
    if (options_.key.find(':') == std::string::npos || options_.key.front() == ':') {
        fail(makeError(40101, "Invalid API key"));
        return;
    }
    // Basic authentication sends the key itself: in clear text only to this machine.
    if (!endpoint.tls && !ClientOptions::isLoopbackHost(endpoint.host)) {
        fail(makeError(40103, "Basic authentication needs TLS for host " + endpoint.host));
        return;
    }
    // A retry may be waiting when the caller connects by hand; left running, it could act on a
    // later disconnected state ahead of its time.
    retryTimer_.reset();
    setState(State::connecting);
    openTransport();
}

void Connection::openTransport()
{
    const auto& endpoint = options_.endpoint;
    QUrl url;
    url.setScheme(endpoint.tls ? "wss" : "ws");
    url.setHost(QString::fromStdString(endpoint.host));
    url.setPort(endpoint.port);
    url.setPath("/");
    const auto format = options_.useBinaryProtocol ? WireCodec::Format::msgpack : WireCodec::Format::json;
    // The key travels in the query, so the URL must stay out of the log; the log line below names
    // host and port and masks the key.
    std::vector<std::pair<std::string, std::string>> params = {{"key", options_.key}};
    if (!options_.clientId.empty()) params.emplace_back("clientId", options_.clientId);
    params.emplace_back("format", WireCodec::formatName(format));
    params.emplace_back("heartbeats", "true");
    params.emplace_back("v", protocolVersion);
    params.emplace_back("agent", "velmora-ably/1.0");
    // key_ is held from an earlier CONNECTED until the connection is suspended, closed or failed,
    // so a retry within that window asks to resume.
    if (!key_.empty()) params.emplace_back("resume", key_);
    // Every value fully escaped: keys and resume keys contain '+', ':' and '/'.
    QByteArray query;
    for (const auto& [name, value] : params) {
        if (!query.isEmpty()) query += '&';
        // For example, the key "a.b:c+d" becomes "a.b%3Ac%2Bd"; a bare '+' could be read as a
        // space.
        query += QByteArray::fromStdString(name) + '=' + QUrl::toPercentEncoding(QByteArray::fromStdString(value));
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    log::verbose("[Ably] connecting to " + endpoint.host + ":" + std::to_string(endpoint.port) + " as \"" +
                 options_.clientId + "\" with key " + ClientOptions::redactedKey(options_.key) +
                 (key_.empty() ? "" : " (resuming)"));

    WebSocketTransport::Handlers handlers;
    handlers.message = [this](ProtocolMessage m) { onMessage(std::move(m)); };
    handlers.closed = [this](std::string reason) {
        transportLost(makeError(80003, reason.empty() ? "Connection to the service lost" : reason));
    };
    handlers.activity = [this] { lastActivity_ = clock_.now(); };
    transport_ = std::make_unique<WebSocketTransport>(url, format, std::move(handlers));
    // The timer covers the whole attempt until onConnected resets it. Running out counts as a
    // loss, not a failure, so a retry follows.
    requestTimer_ = after(connectTimeout, [this] {
        if (state_ == State::connecting) transportLost(makeError(80014, "Connection to the service timed out"));
    });
}

void Connection::dropTransport(bool sendClose)
{
    if (!transport_) return;
    std::optional<ProtocolMessage> last;
    // Only the destructor asks for this; close() sends its CLOSE itself and keeps the transport
    // open for the answer.
    if (sendClose) last = ProtocolMessage::of(ProtocolMessage::Action::close);
    transport_->close(last);
    transport_.reset();
}

void Connection::onMessage(ProtocolMessage message)
{
    using A = ProtocolMessage::Action;
    log::verbose(std::string("[Ably] <- ") + actionName(message.action) +
                 (message.channel.empty() ? "" : " " + message.channel));
    switch (message.action) {
    case A::connected: onConnected(message); break;
    // Nothing to do: the idle watchdog reads lastActivity_, which the transport's activity handler
    // sets.
    case A::heartbeat: break;
    case A::ack: onAck(message, true); break;
    case A::nack: onAck(message, false); break;
    case A::disconnected:
        transportLost(message.error ? toError(*message.error) : makeError(80003, "Disconnected by the service"));
        break;
    case A::closed:
        // Asked for, CLOSED completes close(). Unasked, it is handled like a lost socket, and the
        // client reconnects.
        if (state_ == State::closing) finishClose();
        else transportLost(makeError(80003, "Closed by the service"));
        break;
    case A::error:
        // An ERROR without a channel concerns the connection and ends it with no retry. One that
        // names a channel goes on to onChannelMessage, and the connection stays up.
        if (message.channel.empty()) {
            fail(message.error ? toError(*message.error) : makeError(80000, "Connection failed"));
            break;
        }
        [[fallthrough]];
    default:
        if (!message.channel.empty() && onChannelMessage) onChannelMessage(message);
        break;
    }
}

void Connection::onConnected(const ProtocolMessage& message)
{
    if (state_ != State::connecting) return;
    requestTimer_.reset();
    const auto details = ConnectionDetails::parse(message.connectionDetails.value_or(nlohmann::json::object()));
    // Resumed means the service answered with the id held from before and no error. After a
    // suspension, close or failure id_ is empty, so the next connection counts as new.
    const bool resumed = !id_.empty() && message.connectionId == id_ && !message.error;
    if (!resumed) {
        // A new connection numbers its messages from 0 again; nothing was acknowledged on it.
        nextSerial_ = 0;
        // flushPending then numbers them afresh in queue order: waiting messages that had serials
        // 7 and 8 go out as 0 and 1.
        for (auto& p : pending_) p.sent = false;
    }
    id_ = message.connectionId;
    if (!details.connectionKey.empty()) key_ = details.connectionKey;
    if (!details.corrections.empty()) log::line("[Ably] connection details: " + details.corrections);
    maxIdleInterval_ = details.maxIdleInterval;
    connectionStateTtl_ = details.connectionStateTtl;
    disconnectedSince_.reset();
    lastActivity_ = clock_.now();
    log::verbose(std::string("[Ably] connected, connection ") + id_ + (resumed ? " (resumed)" : ""));
    setState(State::connected, message.error ? std::optional<Error>(toError(*message.error)) : std::nullopt);
    // onStateInternal has run inside setState and may have closed or failed the connection.
    // Control messages it sent with sendNow are already ahead of the queued ones flushed next.
    if (state_ != State::connected) return;
    flushPending();
    // With the default interval of 15 s the first check comes after 25 s.
    armIdleTimer(maxIdleInterval_ + requestTimeout);
}

void Connection::send(ProtocolMessage message, Completion done)
{
    switch (state_) {
    case State::suspended:
    case State::closing:
    case State::closed:
    case State::failed:
        complete(alive_, done,
                 makeError(80000, std::string("Connection is ") + stateName(state_) + ", message not sent"));
        return;
    default: break;
    }
    // Entries leave pending_ only when settled, so sent messages still without an answer count
    // towards the limit as well.
    if (pending_.size() >= maxPending) {
        complete(alive_, done, makeError(80000, "Too many messages waiting for the connection"));
        return;
    }
    pending_.push_back(Pending{std::move(message), std::move(done), false});
    if (state_ == State::connected) flushPending();
}

bool Connection::sendNow(const ProtocolMessage& message)
{
    // Nothing is queued here and no msgSerial is given, so on false the caller has to send again
    // once connected.
    if (state_ != State::connected || !transport_) return false;
    transport_->send(message);
    return true;
}

void Connection::flushPending()
{
    if (!transport_) return;
    for (auto& p : pending_) {
        if (!p.sent) {
            // The serial is given at the first sending, not in send(), so messages queued before a
            // connection exists are numbered for the one that carries them, in queue order.
            p.message.msgSerial = nextSerial_++;
            p.sent = true;
        }
        // Sent ones go again on a resumed connection: the service drops serials it has seen.
        transport_->send(p.message);
    }
}

void Connection::onAck(const ProtocolMessage& message, bool ack)
{
    const std::int64_t first = message.msgSerial.value_or(-1);
    // One answer can settle a run of messages: msgSerial 4 with count 3 settles 4, 5 and 6. A
    // count that is absent, zero or negative is taken as 1.
    const std::int64_t count = std::max<std::int64_t>(message.count.value_or(1), 1);
    std::optional<Error> error;
    if (!ack) error = message.error ? toError(*message.error) : makeError(50000, "Message refused by the service");
    std::deque<Pending> kept;
    for (auto& p : pending_) {
        const std::int64_t serial = p.message.msgSerial.value_or(-2);
        // complete() only posts, so no callback can call send() and change pending_ during this
        // loop.
        if (p.sent && serial >= first && serial < first + count) complete(alive_, p.done, error);
        else kept.push_back(std::move(p));
    }
    pending_.swap(kept);
}

void Connection::transportLost(const Error& reason)
{
    // Once closing, a lost socket is as good as the service's CLOSED.
    if (state_ == State::closing) {
        finishClose();
        return;
    }
    // In the other states there is no live attempt to lose, so a late report neither changes the
    // state nor schedules a second retry.
    if (state_ != State::connecting && state_ != State::connected) return;
    dropTransport(false);
    requestTimer_.reset();
    idleTimer_.reset();
    const auto now = clock_.now();
    // Set at the first loss and kept through failed retries, so the window spans the whole outage.
    // With 120 s, a retry that fails 119 s after the loss leads to disconnected, one that fails at
    // 121 s to suspended. onConnected clears it.
    if (!disconnectedSince_) disconnectedSince_ = now;
    if (now - *disconnectedSince_ >= connectionStateTtl_) {
        // The service has forgotten this connection: no resume, and nothing waits any more.
        id_.clear();
        key_.clear();
        failPending(makeError(80002, "Connection suspended"));
        setState(State::suspended, reason);
        scheduleRetry(options_.suspendedRetryTimeout);
    } else {
        setState(State::disconnected, reason);
        scheduleRetry(options_.disconnectedRetryTimeout);
    }
}

void Connection::scheduleRetry(double secondsToWait)
{
    retryTimer_ = after(seconds(secondsToWait), [this] {
        if (state_ != State::disconnected && state_ != State::suspended) return;
        setState(State::connecting);
        // onStateInternal may have closed the connection during setState; opening a transport then
        // would revive it.
        if (state_ == State::connecting) openTransport();
    });
}

void Connection::endConnection(const Error& reason)
{
    dropTransport(false);
    retryTimer_.reset();
    requestTimer_.reset();
    idleTimer_.reset();
    // Without id and key the next connect() asks for no resume, and onConnected restarts the
    // serials at 0.
    id_.clear();
    key_.clear();
    failPending(reason);
}

void Connection::fail(const Error& reason)
{
    // Cleaning up first means that onStateInternal finds no transport or waiting messages left,
    // and that the failed completions are posted before the state change. No retry is scheduled:
    // only connect() leaves this state.
    endConnection(reason);
    log::line("[Ably] connection failed: " + std::to_string(reason.code) + " " + reason.message);
    setState(State::failed, reason);
}

void Connection::close()
{
    switch (state_) {
    case State::connected:
        setState(State::closing);
        // If onStateInternal changed the state, transport_ may be gone already.
        if (state_ != State::closing) return;
        transport_->send(ProtocolMessage::of(ProtocolMessage::Action::close));
        idleTimer_.reset();
        // Without an answer within the request timeout the connection closes anyway. requestTimer_
        // is free for this, as onConnected has reset it.
        requestTimer_ = after(requestTimeout, [this] {
            if (state_ == State::closing) finishClose();
        });
        break;
    case State::initialized:
    case State::connecting:
    case State::disconnected:
    // No live connection to say goodbye on, so closed follows at once, without passing through
    // closing.
    case State::suspended: finishClose(); break;
    case State::closing:
    case State::closed:
    case State::failed: break;
    }
}

void Connection::finishClose()
{
    endConnection(makeError(80017, "Connection closed"));
    setState(State::closed);
}

void Connection::failPending(const Error& reason)
{
    for (auto& p : pending_) complete(alive_, p.done, reason);
    pending_.clear();
}

void Connection::armIdleTimer(Clock::Duration afterDelay)
{
    idleTimer_ = after(afterDelay, [this] { checkIdle(); });
}

void Connection::checkIdle()
{
    if (state_ != State::connected) return;
    const auto limit = maxIdleInterval_ + requestTimeout;
    const auto quiet = clock_.now() - lastActivity_;
    // Activity only updates lastActivity_ and leaves the timer alone; the check makes up the
    // difference. With a limit of 25 s and traffic last seen at 20 s, the check at 25 s finds 5 s
    // of quiet and looks again 20 s later.
    if (quiet < limit) {
        armIdleTimer(limit - quiet);
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
    transportLost(makeError(80003, "No activity seen from the service for " + std::to_string(ms) + " ms"));
}

void Connection::setState(State state, std::optional<Error> reason)
{
    const State previous = state_;
    // Assigned before any notice, so handlers that read state() or call back in see the new state.
    state_ = state;
    // A change without a reason keeps the earlier error, so errorReason() can still report it
    // after a reconnection.
    if (reason) errorReason_ = reason;
    log::verbose(std::string("[Ably] connection ") + stateName(previous) + " -> " + stateName(state) +
                 (reason ? " (" + std::to_string(reason->code) + " " + reason->message + ")" : ""));
    if (onStateInternal) onStateInternal(previous, state, reason);
    listeners_.notify(StateChange{previous, state, std::move(reason)}, state);
}

} // namespace velmora::ably
