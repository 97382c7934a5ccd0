// Feed discovery against the relay stand-in's control API over HTTPS while ffmpeg publishes
// two paths: the ready paths come back with their tracks, the typed query finds its feed,
// curl reads the same list, and a refused certificate or a wrong address fails cleanly.
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/sessions/FeedDiscovery.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/srt/SRTRelay.h"

#include <gtest/gtest.h>

#include <csignal>

namespace velmora {
namespace {

using testing::QtTestLoop;
using Feed = FeedDiscovery::Feed;

// Runs the whole path from publisher to parsed list: ffmpeg child processes send test pictures
// over SRT to a local relay, and a web session polls the relay's HTTPS API until both feeds show
// tracks. The list obtained that way then feeds the matching checks, and curl's copy of it goes
// through the same decoder. The relay must be up before publishing starts, since its ports are
// known only then. Each publisher lives as long as the returned pointer, and its stream ends by
// itself after 120 seconds.
std::unique_ptr<test::ChildProcess> publish(std::uint16_t port, const std::string& path)
{
    // 1316 bytes is seven MPEG-TS packets of 188 bytes, so no packet is split across two SRT
    // messages.
    const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=publish:" + path + "&pkt_size=1316";
    // With -re the frames go out at their real rate instead of as fast as they encode. At 15
    // frames a second, -g 15 gives a keyframe each second.
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15",
        "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-f", "mpegts", url});
}

// Turns the callback into a return value by running the Qt loop until the answer arrives, for at
// most 30 seconds. The optional tells no answer yet from an answer that is a failure.
FeedDiscovery::FeedsResult fetch(WebSession& session, const std::string& url)
{
    std::optional<FeedDiscovery::FeedsResult> result;
    FeedDiscovery::fetchFeeds(session, url, [&](FeedDiscovery::FeedsResult r) { result = std::move(r); });
    EXPECT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    // A timeout has already failed the expectation above; the made-up transport failure only lets
    // the caller go on with a valid result.
    return result.value_or(FeedDiscovery::Failure{FeedDiscovery::Failure::Kind::transport, "no answer"});
}

TEST(FeedDiscoveryIntegration, ListsWhatFfmpegPublishesOverHTTPS)
{
    for (const char* program : {"ffmpeg", "curl"})
        if (!test::ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed";
    auto certificate = test::TestCertificate::make();
    if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate";
    QtTestLoop::install();
    test::SRTRelay::Options options;
    // The same certificate file serves the relay here and is handed to the session and to curl
    // below as the one to trust.
    options.apiTLS = test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()};
    auto relay = test::SRTRelay::start(options);
    ASSERT_TRUE(relay.ok()) << relay.error().message;
    const std::string listURL = "https://127.0.0.1:" + std::to_string(relay.value()->apiPort()) + "/v3/paths/list";

    auto first = publish(relay.value()->srtPort(), "studio/cam-a");
    auto second = publish(relay.value()->srtPort(), "studio/cam-b");
    QtWebSession session(certificate->certificateFile());
    std::vector<Feed> feeds;
    // Publishers need time to connect and their tracks to be recognised, so the list is fetched
    // again until it is complete.
    ASSERT_TRUE(QtTestLoop::runUntil(
        [&] {
            auto result = fetch(session, listURL);
            // A failed fetch leaves the list from an earlier round in place.
            if (auto* list = std::get_if<std::vector<Feed>>(&result)) feeds = *list;
            // The size is tested first, so the two indexes are never read from a shorter list.
            return feeds.size() == 2 && !feeds[0].tracks.empty() && !feeds[1].tracks.empty();
        },
        std::chrono::seconds(60)))
        << feeds.size() << " feeds";
    // Sorted because the two publishers may be listed in either order.
    std::vector<std::string> names{feeds[0].name, feeds[1].name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"studio/cam-a", "studio/cam-b"}));
    EXPECT_EQ(feeds[0].tracks, std::vector<std::string>{"H264"});

    const auto found = FeedDiscovery::matchingFeeds("srt://x:8890/studio/cam-b", feeds);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "studio/cam-b");
    // The read: prefix is dropped and "studio" matches the start of both paths; with equal rank
    // the name decides, so cam-a comes first whatever the list order.
    const auto studio = FeedDiscovery::matchingFeeds("read:studio", feeds);
    ASSERT_EQ(studio.size(), 2u);
    EXPECT_EQ(studio[0].name, "studio/cam-a");

    // curl reads the same list over the same certificate.
    test::ChildProcess::Options curl;
    curl.stdoutPipe = true;
    // The -w newline ends the output with a line break, so readLine gets a complete line even if
    // the JSON has none at its end.
    test::ChildProcess reader(
        {"curl", "-sS", "--max-time", "20", "-w", "\\n", "--cacert", certificate->certificateFile(), listURL}, curl);
    const auto body = reader.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(body);
    auto viaCurl = FeedDiscovery::decodeList(*body);
    ASSERT_TRUE(std::holds_alternative<std::vector<Feed>>(viaCurl));
    EXPECT_EQ(std::get<std::vector<Feed>>(viaCurl).size(), 2u);

    // A certificate nobody vouches for, and a path the server does not have, fail.
    QtWebSession untrusting{std::string()};
    const auto refused = fetch(untrusting, listURL);
    ASSERT_TRUE(std::holds_alternative<FeedDiscovery::Failure>(refused));
    EXPECT_EQ(std::get<FeedDiscovery::Failure>(refused).kind, FeedDiscovery::Failure::Kind::transport);
    // Uses the session that trusts the certificate, so the connection succeeds and the failure
    // comes from the server's reply: badServerResponse, not transport.
    const auto missing = fetch(session, "https://127.0.0.1:" + std::to_string(relay.value()->apiPort()) + "/v3/paths/lost");
    ASSERT_TRUE(std::holds_alternative<FeedDiscovery::Failure>(missing));
    EXPECT_EQ(std::get<FeedDiscovery::Failure>(missing).kind, FeedDiscovery::Failure::Kind::badServerResponse);

    first->stop(SIGTERM);
    second->stop(SIGTERM);
    relay.value()->stop();
}

} // namespace
} // namespace velmora
