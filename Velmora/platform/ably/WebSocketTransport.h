// One WebSocket to the service, carrying protocol messages in one wire format.
//
// Lives on the thread whose Qt event loop runs it (the main thread). Handlers run on that
// thread from Qt's signals; after close() or destruction none runs again.
#pragma once

#include "Velmora/platform/ably/ProtocolMessage.h"
#include "Velmora/platform/ably/WireCodec.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <string>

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
    void onBinary(const QByteArray& frame);
    void onText(const QString& frame);
    void deliver(std::string_view frame);
    void fireClosed();

    QWebSocket* socket_;
    WireCodec::Format format_;
    Handlers handlers_;
};

} // namespace velmora::ably
