// Where the transport's socket is made and opened: on a turn of its own, never in its maker's.
#include "Velmora/platform/ably/WebSocketTransport.h"

#include "Velmora/platform/ably/TlsWarmUp.h"
#include "tests/support/qt/QtTestLoop.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

namespace velmora::ably {
namespace {

using testing::QtTestLoop;

long openFiles()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

// Qt's TLS set-up loaded (a transport then opens without waiting for it) and a plain TCP
// listener on loopback that the transports dial.
class WebSocketTransportTurns : public ::testing::Test {
protected:
    void SetUp() override
    {
        QtTestLoop::install();
        TlsWarmUp::shared().start();
        ASSERT_TRUE(QtTestLoop::runUntil([] { return TlsWarmUp::shared().isReady(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        url = QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort()));
    }
    QTcpServer server;
    QUrl url;
};

// The fault: the maker's turn (a resolved watch code's, which also makes the player and the
// screen) made the socket and called connect, TLS being ready. Now the turn opens nothing;
// the socket is made and reaches the server on a later turn.
TEST_F(WebSocketTransportTurns, TheMakersTurnOpensNoSocket)
{
    const long before = openFiles();
    WebSocketTransport transport(url, WireCodec::Format::json, {});
    EXPECT_EQ(openFiles(), before) << "a socket was made in the maker's turn";

    EXPECT_TRUE(QtTestLoop::runUntil([&] { return server.hasPendingConnections(); }, std::chrono::seconds(30)))
        << "the socket never reached the server";
}

// A transport closed (or gone) before its turn came opens nothing at all.
TEST_F(WebSocketTransportTurns, ClosedBeforeItsTurnNeverConnects)
{
    {
        WebSocketTransport closed(url, WireCodec::Format::json, {});
        closed.close();
        WebSocketTransport gone(url, WireCodec::Format::json, {});
    }
    // A later transport's connection marks the end of the turns the two had.
    WebSocketTransport later(url, WireCodec::Format::json, {});
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return server.hasPendingConnections(); }, std::chrono::seconds(30)));
    int connections = 0;
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        socket->deleteLater();
    }
    EXPECT_EQ(connections, 1) << "a transport closed or gone before its turn connected";
}

} // namespace
} // namespace velmora::ably
