#include "Velmora/platform/ably/WebSocketTransport.h"

#include "Velmora/platform/ably/TlsWarmUp.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <QTimer>
#include <QWebSocket>

#include <chrono>

namespace velmora::ably {
namespace {

log::RateLimiter& badFrameLimiter()
{
    static log::RateLimiter limiter;
    return limiter;
}

} // namespace

WebSocketTransport::WebSocketTransport(const QUrl& url, WireCodec::Format format, Handlers handlers)
    : socket_(nullptr), format_(format), handlers_(std::move(handlers))
{
    // A socket's constructor asks for Qt's default TLS configuration, whose first load takes
    // a few hundred milliseconds: the socket is made once it has loaded off this thread. It is
    // made and opened on a turn of its own, never in the maker's: the maker is often a turn that
    // already does much (a watch code resolved: the player, the screen, the chat), and an open
    // costs Qt's socket set-up and the connect call.
    std::weak_ptr<bool> alive = alive_;
    auto openLater = [this, alive, url] {
        MainQueue::post([this, alive, url] {
            if (!alive.expired() && !closed_) open(url);
        });
    };
    TlsWarmUp::shared().whenReady(std::move(openLater));
}

void WebSocketTransport::open(const QUrl& url)
{
    socket_ = new QWebSocket();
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
