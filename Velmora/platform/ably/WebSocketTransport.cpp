#include "Velmora/platform/ably/WebSocketTransport.h"

#include "Velmora/platform/ably/TlsWarmUp.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::ably {
namespace {

log::RateLimiter& badFrameLimiter()
{
    static log::RateLimiter limiter;
    return limiter;
}

// The proxy a socket would pick for `url` itself (QAbstractSocket asks Qt's proxy factory for the
// host, port and protocol, and takes the first proxy that can tunnel a TCP connection). Asking
// may be slow: on Linux Qt asks libproxy (the environment's http_proxy and no_proxy, a desktop's
// settings, a PAC script) on a thread it keeps for libproxy, and waits for the answer.
QNetworkProxy proxyFor(const QUrl& url)
{
    const bool secure = url.scheme() == QLatin1String("wss");
    const QString protocol = secure ? QStringLiteral("https") : QStringLiteral("http");
    const QNetworkProxyQuery query(url.host(), url.port(secure ? 443 : 80), protocol, QNetworkProxyQuery::TcpSocket);
    for (const QNetworkProxy& proxy : QNetworkProxyFactory::proxyForQuery(query))
        if (proxy.capabilities() & QNetworkProxy::TunnelingCapability) return proxy;
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

// The queue the sockets' proxies are asked on, one for the process. It goes with the
// application (a post routine), so no question is still under way when Qt's own statics (the
// libproxy wrapper among them) go at exit; without an application it is never destroyed.
std::mutex lookupsMutex;
DispatchQueue* lookups = nullptr; // guarded by lookupsMutex

void endLookups()
{
    DispatchQueue* queue = nullptr;
    {
        std::lock_guard lock(lookupsMutex);
        std::swap(queue, lookups);
    }
    delete queue; // runs what is queued, then joins
}

void lookUp(UniqueTask work)
{
    std::lock_guard lock(lookupsMutex);
    if (!lookups) {
        lookups = new DispatchQueue("io.velmora.ably.proxy");
        qAddPostRoutine(endLookups);
    }
    lookups->async(std::move(work));
}

} // namespace

WebSocketTransport::WebSocketTransport(const QUrl& url, WireCodec::Format format, Handlers handlers)
    : socket_(nullptr), format_(format), handlers_(std::move(handlers))
{
    // A socket's constructor asks for Qt's default TLS configuration, whose first load takes
    // a few hundred milliseconds, and its open asks for the system's proxy: the proxy is asked
    // for off this thread, and the socket is made once both have answered. It is made and
    // opened on a turn of its own, never in the maker's: the maker is often a turn that already
    // does much (a watch code resolved: the player, the screen, the chat), and an open costs
    // Qt's socket set-up and the connect call.
    std::weak_ptr<bool> alive = alive_;
    lookUp([this, alive, url] {
        const QNetworkProxy proxy = proxyFor(url);
        TlsWarmUp::shared().whenReady([this, alive, url, proxy] {
            MainQueue::post([this, alive, url, proxy] {
                if (!alive.expired() && !closed_) open(url, proxy);
            });
        });
    });
}

void WebSocketTransport::open(const QUrl& url, const QNetworkProxy& proxy)
{
    socket_ = new QWebSocket();
    // A socket given its proxy asks for none itself.
    socket_->setProxy(proxy);
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_,
                     [this](const QByteArray& frame) { onBinary(frame); });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_, [this](const QString& frame) { onText(frame); });
    QObject::connect(socket_, &QWebSocket::disconnected, socket_, [this] { fireClosed(); });
    // A refused or failed connection may end without a disconnected signal.
    QObject::connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket_, [this](QAbstractSocket::SocketError) {
        if (socket_->state() == QAbstractSocket::UnconnectedState) fireClosed();
    });
    socket_->open(url);
}

WebSocketTransport::~WebSocketTransport() { close(); }

void WebSocketTransport::send(const ProtocolMessage& message)
{
    if (!socket_) return;
    const std::string frame = WireCodec::encode(message, format_);
    if (format_ == WireCodec::Format::msgpack)
        socket_->sendBinaryMessage(QByteArray(frame.data(), static_cast<qsizetype>(frame.size())));
    else
        socket_->sendTextMessage(QString::fromUtf8(frame.data(), static_cast<qsizetype>(frame.size())));
}

void WebSocketTransport::close(const std::optional<ProtocolMessage>& last)
{
    closed_ = true;
    if (!socket_) return;
    handlers_ = {};
    QWebSocket* socket = socket_;
    QObject::disconnect(socket, nullptr, socket, nullptr);
    if (last && socket->state() == QAbstractSocket::ConnectedState) send(*last);
    socket_ = nullptr;
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Still opening (or already shut): nothing to say goodbye on.
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->close();
    // A peer that never answers the close handshake does not keep the socket forever.
    QTimer::singleShot(std::chrono::seconds(5), socket, [socket] { socket->abort(); });
}

void WebSocketTransport::fireClosed()
{
    auto closed = std::move(handlers_.closed);
    handlers_ = {};
    const QString reason = socket_->closeReason().isEmpty() ? socket_->errorString() : socket_->closeReason();
    if (closed) closed(reason.toStdString()); // may destroy this transport: nothing follows
}

void WebSocketTransport::onBinary(const QByteArray& frame) { deliver(std::string_view(frame.constData(), frame.size())); }

void WebSocketTransport::onText(const QString& frame)
{
    const QByteArray utf8 = frame.toUtf8();
    deliver(std::string_view(utf8.constData(), utf8.size()));
}

void WebSocketTransport::deliver(std::string_view frame)
{
    // Handlers may destroy this transport: call copies, and touch no member afterwards.
    if (auto activity = handlers_.activity) activity();
    auto message = WireCodec::decode(frame, format_);
    if (!message) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (const auto n = badFrameLimiter().tick(now))
            log::line("[Ably] dropped " + std::to_string(n) + " unreadable frame(s)");
        return;
    }
    if (auto handler = handlers_.message) handler(std::move(*message));
}

} // namespace velmora::ably
