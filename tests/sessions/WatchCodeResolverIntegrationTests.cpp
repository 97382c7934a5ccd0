// The watch-code resolver against the messaging stand-in, with the official JavaScript client
// (the `ably` npm package, pinned) entering the watch presence as a camera would: the camera
// resolves to the path it announces, a viewer leaving does not make it offline, the camera
// leaving does, and a destroyed resolver leaves no connection behind.
#include "Velmora/sessions/WatchCodeResolver.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QStandardPaths>

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora {
namespace {

using testing::AblyStandIn;
using testing::QtTestLoop;

constexpr const char* ablyVersion = "2.28.0";

// The pinned client, installed once per build folder (shared with the other interop tests).
std::string installedAblyJs()
{
    if (QStandardPaths::findExecutable("node").isEmpty() || QStandardPaths::findExecutable("npm").isEmpty()) return {};
    const std::string folder = std::string(VELMORA_BINARY_DIR) + "/npm/ably-" + ablyVersion;
    std::filesystem::create_directories(folder);
    const int lock = ::open((folder + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(folder + "/node_modules/ably/package.json")) {
        QProcess install;
        install.start(QStandardPaths::findExecutable("npm"), {"install", "--prefix", QString::fromStdString(folder), "--no-audit",
                                                              "--no-fund", "--loglevel=error", QString("ably@") + ablyVersion});
        if (!install.waitForFinished(240000)) install.kill();
    }
    if (lock >= 0) ::close(lock);
    return std::filesystem::exists(folder + "/node_modules/ably/package.json") ? folder : std::string();
}

// One member of the watch channel through the JavaScript client.
class JsMember {
public:
    JsMember(const std::string& modules, int port, const std::string& channel, const std::string& clientId,
             const nlohmann::json& data)
    {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                         [this] { output_ += process_.readAllStandardOutput().toStdString(); });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Built in steps: GCC 12 misreads string + literal here as out of bounds.
        std::string script = VELMORA_SOURCE_DIR;
        script += "/tests/sessions/js/watch_member.cjs";
        process_.start(QStandardPaths::findExecutable("node"),
                       {QString::fromStdString(script), QString::fromStdString(modules), QString::number(port),
                        QString::fromStdString(channel), QString::fromStdString(clientId),
                        QString::fromStdString(AblyStandIn::testKey), QString::fromStdString(data.dump())});
    }
    ~JsMember()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool ready() const { return output_.find("\"ready\"") != std::string::npos; }
    void leave() { process_.write("leave\n"); }
    bool finished() const { return process_.state() == QProcess::NotRunning; }

private:
    QProcess process_;
    std::string output_;
};

bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

TEST(WatchCodeResolverIntegration, ResolvesTheAnnouncedPathAndGoesOfflineOnlyWithItsCamera)
{
    const std::string modules = installedAblyJs();
    if (modules.empty()) GTEST_SKIP() << "the official JavaScript client is unavailable";
    QtTestLoop::install();
    AblyStandIn server;
    ASSERT_TRUE(server.start());
    const std::string channel = "kivo:watch:123456";

    // Already present before the resolver looks: a viewer without a room, then the camera.
    JsMember viewer(modules, server.port(), channel, "viewer-1", {{"role", "viewer"}});
    ASSERT_TRUE(waitFor([&] { return viewer.ready(); }));
    JsMember camera(modules, server.port(), channel, "kivo-camera-studio-1",
                    {{"code", "123456"}, {"room", "acme/cam-a"}, {"studio", "acme"}, {"streaming", true},
                     {"deviceLabel", "studio"}, {"orientation", "landscape"},
                     {"streamPath", "kivo-camera/acme/cam-a/share-7"}, {"ts", 1}});
    ASSERT_TRUE(waitFor([&] { return camera.ready(); }));

    auto resolver = std::make_unique<WatchCodeResolver>([&](const std::string& clientId) {
        ably::ClientOptions options;
        options.key = AblyStandIn::testKey;
        options.clientId = clientId;
        options.endpoint = server.endpoint();
        return options;
    });
    std::vector<WatchCodeResolver::Resolution> resolved;
    int offline = 0;
    resolver->onResolved = [&](const auto& r) { resolved.push_back(r); };
    resolver->onOffline = [&] { ++offline; };
    resolver->start(" 123456\n");
    EXPECT_TRUE(resolver->isWaiting());
    ASSERT_TRUE(waitFor([&] { return !resolved.empty(); }));
    EXPECT_EQ(resolved[0], (WatchCodeResolver::Resolution{"123456", "acme/cam-a", "kivo-camera/acme/cam-a/share-7",
                                                          "studio", "landscape"}));
    EXPECT_FALSE(resolver->isWaiting());
    EXPECT_TRUE(waitFor([&] { return resolver->isConnected(); }));

    // A viewer leaving is not the camera going offline.
    viewer.leave();
    ASSERT_TRUE(waitFor([&] { return viewer.finished(); }));
    QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(offline, 0);

    camera.leave();
    ASSERT_TRUE(waitFor([&] { return offline == 1; }));
    EXPECT_TRUE(resolver->isWaiting());
    EXPECT_EQ(resolved.size(), 1u);

    // Destroying the resolver closes its connection.
    const std::string clientId = resolver->clientId();
    ASSERT_EQ(server.openConnections(clientId), 1);
    resolver.reset();
    EXPECT_TRUE(waitFor([&] { return server.openConnections(clientId) == 0; }));
}

} // namespace
} // namespace velmora
