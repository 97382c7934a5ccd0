// The watch-code resolver against the messaging stand-in, with the official JavaScript client
// (the `ably` npm package, pinned) entering the watch presence as a camera would: the camera
// resolves to the path it announces, a viewer leaving does not make it offline, the camera
// leaving does, and a destroyed resolver leaves no connection behind.
#include "Velmora/sessions/WatchCodeResolver.h"
#include "tests/support/ably/AblyJs.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using testing::AblyJsScript;
using testing::AblyStandIn;
using testing::QtTestLoop;

// One member of the watch channel through the JavaScript client.
class JsMember : public AblyJsScript {
public:
    JsMember(const std::string& modules, int port, const std::string& channel, const std::string& clientId,
             const nlohmann::json& data)
        : AblyJsScript(script(), {modules, std::to_string(port), channel, clientId, AblyStandIn::testKey, data.dump()})
    {
    }
    bool ready() const { return find([](const nlohmann::json& e) { return e.value("event", "") == "ready"; }); }
    void leave() { sendLine("leave"); }

private:
    static std::string script()
    {
        // Built in steps: GCC 12 misreads string + literal here as out of bounds.
        std::string script = VELMORA_SOURCE_DIR;
        script += "/tests/sessions/js/watch_member.cjs";
        return script;
    }
};

bool waitFor(const std::function<bool()>& done) { return QtTestLoop::runUntil(done, std::chrono::seconds(30)); }

TEST(WatchCodeResolverIntegration, ResolvesTheAnnouncedPathAndGoesOfflineOnlyWithItsCamera)
{
    const auto ablyJs = testing::fetchedAblyJs();
    const std::string& modules = ablyJs.folder;
    if (modules.empty()) GTEST_SKIP() << "the official JavaScript client is unavailable: " << ablyJs.problem;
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

    auto resolver =
        std::make_unique<WatchCodeResolver>([&](const std::string& clientId) { return server.clientOptions(clientId); });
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
