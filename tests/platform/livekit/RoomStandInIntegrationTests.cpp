// The room client against the room stand-in on loopback, as far as the signalling join: the
// camera's and a viewer's joins reach the room with tokens the web-API stand-in signed, for
// the room and identity the token call promised; a token signed with another key is refused
// and reported as the connection failure, once.
//
// Here the stand-in carries signalling only (media needs the test's own network namespace:
// RoomMediaIntegrationTests), so an accepted join cannot become a connected room: the client
// core waits for its peer connection and retries the join before it gives up. The tests stop
// at the join.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnFailure.h"
#include "Velmora/calls/ReturnTokenAPI.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/platform/livekit/LiveKitRoomClient.h"
#include "base/MainQueue.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/room/RoomStandIn.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::QtTestLoop;

class RoomStandInIntegration : public ::testing::Test {
protected:
    void start(const std::string& secret = test::ReturnTokenEndpoint::apiSecret)
    {
        certificate = test::TestCertificate::make();
        if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate";
        room = std::make_unique<test::RoomStandIn>(test::ReturnTokenEndpoint::apiKey, secret);
        if (!room->problem().empty()) GTEST_SKIP() << room->problem();
        QtTestLoop::install();
        web = std::make_unique<test::WebAPIStandIn>(
            test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()});
        web->returnToken().setRoomURL(room->url());
        session = std::make_unique<QtWebSession>(certificate->certificateFile());
    }
    std::shared_ptr<LiveKitReturn> media()
    {
        std::string problem;
        auto client = makeLiveKitRoomClient(&problem);
        EXPECT_TRUE(client) << problem;
        auto m = LiveKitReturn::create(client, [this](const std::string& code, const std::optional<std::string>& device,
                                                      const std::optional<std::string>& nonce, auto done) {
            ReturnTokenAPI::fetch(*session, web->baseURL(), code, device, nonce, std::nullopt, std::move(done));
        });
        m->onDisconnected = [this] { ++lost; };
        return m;
    }
    // Connects and waits for the one answer (the core's connect timeout is 10 s).
    Result<void> connect(LiveKitReturn& m, std::optional<std::string> device, std::optional<std::string> request)
    {
        std::optional<Result<void>> result;
        m.connect("123456", device, request, [&](Result<void> r) {
            ++answers;
            result = r;
        });
        EXPECT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        return result.value_or(Result<void>(Error{"test", 0, "no answer"}));
    }

    std::optional<test::TestCertificate> certificate;
    std::unique_ptr<test::RoomStandIn> room;
    std::unique_ptr<test::WebAPIStandIn> web;
    std::unique_ptr<QtWebSession> session;
    int answers = 0;
    int lost = 0;
};

TEST_F(RoomStandInIntegration, CameraAndViewerJoinWithTheirSignedIdentities)
{
    start();
    struct Case {
        std::optional<std::string> device, request;
        std::string identity;
    };
    const Case cases[] = {{std::string("dt-123456-secret"), std::nullopt, "sharer-123456"},
                          {std::nullopt, std::string("ABCDEF01-0000-4000-8000-000000000000"),
                           "viewer-abcdef01-0000-4000-8000-000000000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        auto m = media();
        ASSERT_TRUE(m);
        // The answer may come long after this test: it must not touch the fixture.
        m->connect("123456", c.device, c.request, [](Result<void>) {});
        // The join's answer cannot be success here (no media); what matters is whom the room let in.
        std::optional<nlohmann::json> join;
        ASSERT_TRUE(QtTestLoop::runUntil(
            [&] {
                auto line = room->next(std::chrono::milliseconds(20));
                if (line && line->value("event", "") == "join" && line->value("identity", "") == c.identity) join = line;
                return join.has_value();
            },
            std::chrono::seconds(30)));
        EXPECT_EQ((*join)["room"], "camera-return-123456");
        EXPECT_GE((*join)["protocol"].get<int>(), 16);
        m->disconnect();
    }
    EXPECT_EQ(lost, 0) << "a join in progress is not a lost room";
}

TEST_F(RoomStandInIntegration, ATokenOfAnotherKeyIsRefused)
{
    start("a-different-secret-0123456789abcdef");
    auto camera = media();
    ASSERT_TRUE(camera);
    const auto result = connect(*camera, std::string("dt-123456-secret"), std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), makeError(ReturnFailure::connection));
    auto refused = room->nextOf("refused", std::chrono::seconds(5));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 401);
    EXPECT_FALSE(room->nextOf("join", std::chrono::milliseconds(500)));
}

} // namespace
} // namespace velmora
