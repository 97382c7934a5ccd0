// One WebSocket to the service, carrying protocol messages in one wire format.
//
// Lives on the thread whose Qt event loop runs it (the main thread). Handlers run on that
// thread from Qt's signals; after close() or destruction none runs again. The socket opens
// on a turn of the main queue after the constructor's, once the system's proxy for the URL has
// been asked for on a queue of its own and Qt's TLS set-up has loaded off the GUI thread
// (TlsWarmUp); what is sent before then is dropped (the protocol waits for CONNECTED).
#pragma once

#include "Velmora/platform/ably/ProtocolMessage.h"
#include "Velmora/platform/ably/WireCodec.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkProxy;
class QWebSocket;

namespace velmora::ably {

class WebSocketTransport {
public:
    struct Handlers {
        std::function<void(ProtocolMessage)> message;
        /// The socket closed or failed; carries the socket's reason. Called at most once.
        std::function<void(std::string reason)> closed;
        /// Any frame arrived (for the idle timer).
        std::function<void()> activity;
    };

    WebSocketTransport(const QUrl& url, WireCodec::Format format, Handlers handlers);
    ~WebSocketTransport();
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    void send(const ProtocolMessage& message);
    /// Stops every handler, sends `last` if given, closes the socket cleanly in the
    /// background and frees it once closed.
    void close(const std::optional<ProtocolMessage>& last = std::nullopt);

private:
    void open(const QUrl& url, const QNetworkProxy& proxy);
    void onBinary(const QByteArray& frame);
    void onText(const QString& frame);
    void deliver(std::string_view frame);
    void fireClosed();

    QWebSocket* socket_; // null until TLS is ready and after close()
    bool closed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    WireCodec::Format format_;
    Handlers handlers_;
};

} // namespace velmora::ably
