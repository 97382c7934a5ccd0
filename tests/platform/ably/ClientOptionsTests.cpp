#include "Velmora/platform/ably/Realtime.h"
#include "Velmora/platform/ably/TlsWarmUp.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

namespace velmora::ably {
namespace {

TEST(ClientOptions, RedactsTheKeySecret)
{
    EXPECT_EQ(ClientOptions::redactedKey("xVLyHw.abc123:q3SecretPart"), "xVLyHw.abc123:\xe2\x80\xa6");
    EXPECT_EQ(ClientOptions::redactedKey("no-colon-at-all"), "\xe2\x80\xa6");
    EXPECT_EQ(ClientOptions::redactedKey(""), "");
}

TEST(ClientOptions, LoopbackHosts)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},          {"localhost", true},
        {"10.0.0.1", false}, {"example.com", false}, {"localhost.evil.example", false}, {"", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(ClientOptions::isLoopbackHost(host), loopback) << host;
}

// The key goes to the service in the connection request: in clear text only to this machine,
// and a malformed key is refused before anything is sent.
TEST(ClientOptions, BasicAuthNeedsTlsAwayFromThisMachine)
{
    testing::QtTestLoop::install();
    struct Case {
        const char* host;
        bool tls;
        const char* key;
        std::optional<long> failure;
    };
    const Case cases[] = {
        {"example.com", false, "app.key:secret", 40103},
        {"10.1.2.3", false, "app.key:secret", 40103},
        {"127.0.0.1", true, "app.key:secret", std::nullopt}, // no test reaches beyond loopback
        {"127.0.0.1", false, "app.key:secret", std::nullopt},
        {"127.0.0.1", false, "no-secret", 40101},
        {"127.0.0.1", false, "", 40101},
    };
    for (const auto& c : cases) {
        ClientOptions options;
        options.key = c.key;
        options.clientId = "camera";
        options.endpoint = {c.host, 1, c.tls};
        Realtime client(options); // connects at once; the checks come first
        if (c.failure) {
            EXPECT_EQ(client.connection().state(), Connection::State::failed) << c.host << " " << c.key;
            EXPECT_EQ(client.connection().errorReason()->code, *c.failure) << c.host << " " << c.key;
        } else {
            EXPECT_EQ(client.connection().state(), Connection::State::connecting) << c.host;
        }
    }
    // Let the aborted sockets' deferred deletion run before the process ends, and the TLS
    // set-up the secure case started end first: the process must not exit while it loads.
    testing::QtTestLoop::runUntil([] { return false; }, std::chrono::milliseconds(20));
    testing::QtTestLoop::runUntil([] { return TlsWarmUp::shared().isReady(); }, std::chrono::seconds(30));
}

} // namespace
} // namespace velmora::ably
