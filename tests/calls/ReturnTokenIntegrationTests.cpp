// The return-token call over real HTTPS against the web-API stand-in: the camera's device
// token and a viewer's nonce get tokens for the identities they imply, signed so that an
// independent HS256 check (Node's crypto) accepts them; a wrong device token is refused and
// surfaces as the token failure; the token is never logged on the way to the room.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnFailure.h"
#include "Velmora/calls/ReturnTokenAPI.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora {
namespace {

using testing::QtTestLoop;

// Runs ReturnTokenAPI::fetch through a QtWebSession against a TLS server. SetUp makes the
// certificate first, since both the server and the session are built from its files. The fixture's
// fetch turns the callback into a return value by running the Qt loop until the answer arrives,
// and verified hands a token to a Node process for its signature. The last test puts LiveKitReturn
// and a fake room on top of the same fetch and searches the captured log.
class ReturnTokenIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        certificate = test::TestCertificate::make();
        // The skip leaves SetUp at once, and GoogleTest then does not run the test body, so the
        // session and server that are still null are not used.
        if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate";
        QtTestLoop::install();
        standIn = std::make_unique<test::WebAPIStandIn>(
            test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()});
        // The certificate has only just been made and no system store knows it, so the session is
        // given its file.
        session = std::make_unique<QtWebSession>(certificate->certificateFile());
    }
    Result<ReturnTokenAPI::Credentials> fetch(std::optional<std::string> device, std::optional<std::string> nonce)
    {
        std::optional<Result<ReturnTokenAPI::Credentials>> result;
        ReturnTokenAPI::fetch(*session, standIn->baseURL(), "123456", device, nonce, std::nullopt,
                              [&](Result<ReturnTokenAPI::Credentials> r) { result = std::move(r); });
        // ASSERT cannot be used in a function that returns a value, so a timeout is recorded here
        // and the line below returns a "no answer" error in its place.
        EXPECT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
        return result.value_or(Result<ReturnTokenAPI::Credentials>(Error{"test", 0, "no answer"}));
    }

    // Members are destroyed in reverse order: the session goes before the server it talks to, and
    // the certificate outlives both.
    std::optional<test::TestCertificate> certificate;
    std::unique_ptr<test::WebAPIStandIn> standIn;
    std::unique_ptr<QtWebSession> session;
};

// Checks an HS256 token with Node's crypto; returns its claims, or null when the signature fails.
nlohmann::json verified(const std::string& token, const std::string& secret)
{
    // With node -e there is no script path, so the token is argv[1] and the secret argv[2]. The
    // script signs header.payload again and prints the payload only if the result equals the
    // token's third part; otherwise it prints null.
    const std::string script =
        "const c=require('crypto');const [h,p,s]=process.argv[1].split('.');"
        "const m=c.createHmac('sha256',process.argv[2]).update(h+'.'+p).digest('base64url');"
        "process.stdout.write(m===s?Buffer.from(p,'base64url').toString():'null')";
    test::TemporaryDirectory dir;
    test::ChildProcess::Options options;
    options.stdoutPath = (dir.path() / "claims").string();
    const auto code = test::ChildProcess::run({"node", "-e", script, token, secret}, options, std::chrono::seconds(30));
    // A run that fails also gives null, so a test that expects a good token must assert that it
    // got an object.
    if (code != 0) return nullptr;
    std::ifstream in(*options.stdoutPath);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, text that is not JSON gives a discarded value, which is neither an
    // object nor null, so both kinds of check on the result fail.
    return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST_F(ReturnTokenIntegration, TokensAreForTheProvenIdentityAndVerify)
{
    if (!test::ChildProcess::available("node")) GTEST_SKIP() << "node is not installed";
    auto camera = fetch(std::string("dt-123456-secret"), std::nullopt);
    ASSERT_TRUE(camera.ok()) << camera.error().message;
    EXPECT_EQ(camera->identity, "sharer-123456");
    EXPECT_EQ(camera->room, "camera-return-123456");
    auto claims = verified(camera->token, test::ReturnTokenEndpoint::apiSecret);
    // Must stop the test here: indexing a null json by key would quietly turn it into an object.
    ASSERT_TRUE(claims.is_object()) << "the signature checks out";
    EXPECT_EQ(claims["sub"], "sharer-123456");
    EXPECT_EQ(claims["video"]["room"], "camera-return-123456");
    EXPECT_EQ(claims["iss"], test::ReturnTokenEndpoint::apiKey);
    // Shows that the check can fail: the same token under another secret must not verify.
    EXPECT_TRUE(verified(camera->token, "another-secret").is_null());

    // The nonce has capitals but the identity is expected in lower case, so the server and the
    // client's own check must agree on lowering it.
    auto viewer = fetch(std::nullopt, std::string("AbCdEf01-0000-4000-8000-000000000000"));
    ASSERT_TRUE(viewer.ok()) << viewer.error().message;
    EXPECT_EQ(viewer->identity, "viewer-abcdef01-0000-4000-8000-000000000000");
}

TEST_F(ReturnTokenIntegration, AWrongDeviceTokenIsTheTokenFailure)
{
    auto result = fetch(std::string("stolen"), std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), makeError(ReturnFailure::token));
    // With neither proof the request still goes out, and its refusal must look the same as that of
    // a wrong token.
    auto none = fetch(std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), makeError(ReturnFailure::token));
}

TEST_F(ReturnTokenIntegration, TheTokenIsNeverLogged)
{
    // Capturing starts before the connection is made, so the lines logged while fetching and
    // joining are included.
    test::LogCapture logs;
    auto room = std::make_shared<test::FakeRoomClient>();
    auto media = LiveKitReturn::create(room, [this](const std::string& code, const std::optional<std::string>& device,
                                                    const std::optional<std::string>& nonce, auto done) {
        ReturnTokenAPI::fetch(*session, standIn->baseURL(), code, device, nonce, std::nullopt, std::move(done));
    });
    std::optional<Result<void>> connected;
    media->connect("123456", std::string("dt-123456-secret"), std::nullopt, [&](Result<void> r) { connected = r; });
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return connected.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(connected->ok());
    // An empty string is found at position 0 of any line, so without this check the loop below
    // would report each line as holding the token.
    ASSERT_FALSE(room->token.empty());
    const auto lines = logs.lines();
    for (const auto& line : lines) EXPECT_EQ(line.find(room->token), std::string::npos) << line;
    // Finding a line known to be logged proves that the capture worked; with no lines at all the
    // loop above would pass without checking anything.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[return] LiveKit connected (sharer)"), lines.end());
}

} // namespace
} // namespace velmora
