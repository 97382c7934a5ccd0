// Where the transport's socket is made and opened: on a turn of its own, never in its maker's;
// and which proxy it goes through: the system's, asked for off the main thread.
#include "Velmora/platform/ably/WebSocketTransport.h"

#include "Velmora/platform/ably/TlsWarmUp.h"
#include "base/MainQueue.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/qt/QtTestLoop.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The first line a client sent to `server` (an HTTP proxy's request line), once one has
// connected and sent it; empty when none did.
std::string firstLine(QTcpServer& server)
{
    if (!QtTestLoop::runUntil([&] { return server.hasPendingConnections(); }, std::chrono::seconds(30))) return {};
    QTcpSocket* client = server.nextPendingConnection();
    QtTestLoop::runUntil([&] { return client->canReadLine() || client->state() != QAbstractSocket::ConnectedState; },
                         std::chrono::seconds(30));
    const std::string line = client->readLine().trimmed().toStdString();
    client->deleteLater();
    return line;
}

// A proxy factory of the test's, answering `answer`: it notes the threads it is asked on and,
// off the main thread, answers only once let go, as a slow PAC script would. Asked on the main
// thread it answers at once (holding there would hang the test instead of failing it).
class HeldProxyFactory : public QNetworkProxyFactory {
public:
    explicit HeldProxyFactory(QNetworkProxy answer) : answer_(std::move(answer)) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override
    {
        std::unique_lock lock(mutex_);
        askedOn_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        if (std::this_thread::get_id() != mainThread_) changed_.wait(lock, [&] { return released_; });
        return {answer_};
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::thread::id> askedOn()
    {
        std::lock_guard lock(mutex_);
        return askedOn_;
    }

private:
    const QNetworkProxy answer_;
    const std::thread::id mainThread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> askedOn_; // guarded by mutex_
    bool released_ = false;                // guarded by mutex_
};

// TLS loaded, the system's proxy settings in force, and a stand-in HTTP proxy on loopback.
class WebSocketTransportProxy : public WebSocketTransportTurns {
protected:
    void SetUp() override
    {
        WebSocketTransportTurns::SetUp();
        ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
    }
    void TearDown() override { QNetworkProxyFactory::setUseSystemConfiguration(true); } // Qt's default here
    QTcpServer proxy;
};

// The fault: the socket's open asked Qt's proxy factory on the GUI thread (on Linux, libproxy:
// the environment, a desktop's settings, a PAC script), and waited there for the answer. The
// question is asked on another thread; the main thread turns while the answer is held, and the
// socket then goes through the proxy it answered.
TEST_F(WebSocketTransportProxy, TheProxyIsAskedForOffTheMainThreadAndUsed)
{
    auto* factory = new HeldProxyFactory(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort()));
    QNetworkProxyFactory::setApplicationProxyFactory(factory); // Qt's to delete
    const QUrl service("ws://messaging.example.invalid:8080/");
    WebSocketTransport transport(service, WireCodec::Format::json, {});
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return !factory->askedOn().empty(); }, std::chrono::seconds(30)))
        << "the proxy was never asked for";
    // A turn of the main thread while the answer is held: the main thread does not wait for it.
    bool turned = false;
    MainQueue::post([&] { turned = true; });
    EXPECT_TRUE(QtTestLoop::runUntil([&] { return turned; }, std::chrono::seconds(30)));
    EXPECT_FALSE(proxy.hasPendingConnections()) << "the socket opened before the proxy answered";

    factory->release();
    EXPECT_EQ(firstLine(proxy), "CONNECT messaging.example.invalid:8080 HTTP/1.1");
    for (const std::thread::id& id : factory->askedOn())
        EXPECT_NE(id, std::this_thread::get_id()) << "the proxy was asked for on the main thread";
}

// A name of this machine's own hosts file for a loopback address that Qt does not take for a
// local host itself (it asks no proxy for "localhost" or a loopback address); empty if none.
std::string loopbackNameOfTheHostsFile()
{
    QFile hosts("/etc/hosts");
    if (!hosts.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& raw : hosts.readAll().split('\n')) {
        const qsizetype comment = raw.indexOf('#');
        const QList<QByteArray> fields = (comment < 0 ? raw : raw.first(comment)).simplified().split(' ');
        if (fields.size() < 2 || !QHostAddress(QString::fromLatin1(fields[0])).isLoopback()) continue;
        for (qsizetype i = 1; i < fields.size(); ++i) {
            const QString name = QString::fromLatin1(fields[i]).toLower();
            if (name != "localhost" && !name.startsWith("localhost.") && !name.contains(':')) return name.toStdString();
        }
    }
    return {};
}

// The user's proxy settings still decide, now asked for off the main thread: the environment's
// http_proxy takes the socket through the proxy, unless no_proxy names the service's host.
TEST_F(WebSocketTransportProxy, TheUsersProxySettingsStillApply)
{
    const std::string host = loopbackNameOfTheHostsFile();
    if (host.empty()) GTEST_SKIP() << "no name for a loopback address in /etc/hosts";
    const QUrl service(QStringLiteral("ws://%1:%2/").arg(QString::fromStdString(host)).arg(server.serverPort()));
    struct Row {
        const char* name;
        std::optional<std::string> noProxy;
        bool throughTheProxy;
    };
    const Row rows[] = {
        {"http_proxy alone", std::nullopt, true},
        {"no_proxy names another host", "example.org", true},
        {"no_proxy names the host", host, false},
        {"no_proxy lists the host", "example.org," + host, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnvironment environment;
        environment.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.serverPort()));
        environment.set("no_proxy", row.noProxy);
        for (const char* other : {"HTTP_PROXY", "NO_PROXY", "all_proxy", "ALL_PROXY"}) environment.set(other, std::nullopt);
        WebSocketTransport transport(service, WireCodec::Format::json, {});
        QTcpServer& reached = row.throughTheProxy ? proxy : server;
        const std::string line = firstLine(reached);
        if (row.throughTheProxy)
            EXPECT_EQ(line, "CONNECT " + host + ":" + std::to_string(server.serverPort()) + " HTTP/1.1");
        else
            EXPECT_EQ(line, "GET / HTTP/1.1") << "the socket did not reach the service directly";
        transport.close();
        while (QTcpSocket* extra = server.nextPendingConnection()) extra->deleteLater();
        while (QTcpSocket* extra = proxy.nextPendingConnection()) extra->deleteLater();
    }
}

} // namespace
} // namespace velmora::ably
