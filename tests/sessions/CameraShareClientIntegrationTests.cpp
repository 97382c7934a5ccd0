// The camera-share client over real HTTPS against the web-API stand-in (a throwaway
// certificate trusted only through the extra-CA setting), with curl as the cross-check: for
// every scripted reply curl and our session see the same status and body, and the client
// turns it into the error of its table.
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/sessions/CameraShareClient.h"
#include "base/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora {
namespace {

using testing::QtTestLoop;
using K = RedeemError::Kind;

// Drives the real client and Qt session against a local HTTPS server and compares the results with
// curl's. Each table row scripts its reply three times: before curl, before a raw request on the
// session and before the client's own call, so the three can be held against each other. The raw
// and wait helpers turn callbacks into return values by running the Qt loop until the callback has
// fired. SetUp works in a fixed order, since the server and the session need the certificate, and
// the client needs the session and the server's address.
struct CurlReply {
    // Stays -1 when curl fails. No scripted status is -1, so the comparison in the test then fails
    // instead of passing on an empty reply.
    int status = -1;
    std::string body;
};

// POSTs `body` with curl, trusting only `caFile`.
CurlReply curlPost(const std::string& url, const std::string& body, const std::string& caFile,
                   const test::TemporaryDirectory& dir)
{
    const std::string out = (dir.path() / "curl-body").string();
    const std::string statusFile = (dir.path() / "curl-status").string();
    test::ChildProcess::Options options;
    options.stdoutPath = statusFile;
    // The body goes to one file through -o, while -w prints just the status code to stdout, which
    // lands in the other file, so neither has to be cut out of the other. Without --fail curl
    // exits with 0 on a 404 or 503 as well, so a non-zero code means the transfer itself failed.
    // curl's limit of 30 s lies below the 60 s for the process, which lets curl end by itself
    // first.
    const auto code = test::ChildProcess::run({"curl", "-sS", "--max-time", "30", "--cacert", caFile, "-o", out, "-w",
                                               "%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                                               body, url},
                                              options, std::chrono::seconds(60));
    CurlReply reply;
    if (code != 0) return reply;
    std::ifstream s(statusFile);
    s >> reply.status;
    std::ifstream b(out);
    std::stringstream text;
    // Inserting an empty buffer sets failbit on text, but str() still returns an empty string, as
    // the rows with an empty body need.
    text << b.rdbuf();
    reply.body = text.str();
    return reply;
}

class CameraShareClientIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets the
        // unset pointers below.
        if (!test::ChildProcess::available("curl")) GTEST_SKIP() << "curl is not installed";
        certificate = test::TestCertificate::make();
        if (!certificate) GTEST_SKIP() << "openssl cannot make a certificate";
        QtTestLoop::install();
        standIn = std::make_unique<test::WebAPIStandIn>(
            test::HTTPServer::TLS{certificate->certificateFile(), certificate->keyFile()});
        ASSERT_NE(standIn->port(), 0);
        // The certificate the server presents is also the file named as extra CA, so this session
        // accepts it.
        session = std::make_unique<QtWebSession>(certificate->certificateFile());
        client = std::make_unique<CameraShareClient>(*session, standIn->baseURL(), defaults);
    }

    // Sends one POST past the client, on the session given as over. If no result comes within 30 s
    // the expectation fails, and a default transport error is returned so that the caller still
    // has a variant to inspect.
    WebResult raw(const std::string& path, const std::string& body, QtWebSession& over,
                  Clock::Duration timeout = std::chrono::seconds(30))
    {
        std::optional<WebResult> result;
        over.send({"POST", standIn->baseURL() + path, {{"Content-Type", "application/json"}}, body, timeout},
                  [&](WebResult r) { result = std::move(r); });
        EXPECT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
        return result.value_or(WebResult(WebTransportError{}));
    }

    // T cannot be deduced from the call, so callers name it. For endShare T is itself an optional:
    // the outer one here tells whether the callback came, the inner one whether it brought an
    // error. After a timeout value() throws, which ends the test.
    template <class T, class Call>
    T wait(Call call)
    {
        std::optional<T> result;
        call([&](T r) { result = std::move(r); });
        EXPECT_TRUE(QtTestLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        return std::move(result).value();
    }

    // Members are destroyed from the bottom up, so the client goes before the session and the
    // defaults it was built with, and the directory goes last.
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    std::optional<test::TestCertificate> certificate;
    std::unique_ptr<test::WebAPIStandIn> standIn;
    std::unique_ptr<QtWebSession> session;
    std::unique_ptr<CameraShareClient> client;
};

TEST_F(CameraShareClientIntegration, CurlAndTheClientAgreeOnEveryScriptedReply)
{
    struct Case {
        const char* operation; // create, resolve or end
        int status;
        std::string body;
        std::optional<ShareCallError> expected; // none: success
    };
    // Nothing is scripted yet, so this is the server's default grant. The end rows reuse the
    // record, and their confirmation names code 123456, so the grant has to carry that code.
    const auto record = wait<ShareResult<RedeemedDeviceRecord>>([&](auto done) { client->createShare("r", done); });
    ASSERT_TRUE(std::holds_alternative<RedeemedDeviceRecord>(record)) << std::get<ShareCallError>(record).description();
    const auto& share = std::get<RedeemedDeviceRecord>(record);

    // The same status means different things to different operations. An empty 404 gives create a
    // network message and resolve endpointUnavailable, while end takes a 404 as success if the
    // body says unknown_code and as a server error if it is an HTML page. A known error name can
    // outweigh the status: camera_full arrives with 500 and still becomes cameraFull.
    const Case cases[] = {
        {"create", 200, standIn->grantBody("654321"), std::nullopt},
        {"create", 404, "", ShareCallError::of(RedeemError::network("Camera sharing is currently unavailable. Please try again later."))},
        {"create", 503, "", ShareCallError::of(RedeemError::of(K::rateLimited))},
        {"create", 409, R"({"error":"request_pending"})",
         ShareCallError::of(RedeemError::network("Your camera share is being prepared. Please try again in 30 seconds."))},
        {"create", 403, R"({"error":"pool_full"})", ShareCallError::of(RedeemError::poolFull({}))},
        {"create", 200, R"({"ok":true})", ShareCallError::decoding("")},
        {"resolve", 404, R"({"error":"unknown_code"})", ShareCallError::of(RedeemError::of(K::unknownCode))},
        {"resolve", 404, "", ShareCallError::endpointUnavailable()},
        {"resolve", 401, "", ShareCallError::endpointUnavailable()},
        {"resolve", 410, R"({"error":"session_ended"})", ShareCallError::of(RedeemError::of(K::sessionEnded))},
        {"resolve", 500, R"({"error":"camera_full"})", ShareCallError::of(RedeemError::of(K::cameraFull))},
        {"resolve", 200, R"({"ok":false,"mode":"open-share","role":"viewer"})", ShareCallError::of(RedeemError::of(K::malformedResponse))},
        {"end", 200, R"({"ok":true,"state":"ended","code":"123456"})", std::nullopt},
        {"end", 404, R"({"error":"unknown_code"})", std::nullopt},
        {"end", 404, "<html>Not Found</html>", ShareCallError::of(RedeemError::server(404, {}))},
        {"end", 400, R"({"error":"bad_request"})", ShareCallError::of(RedeemError::server(400, "bad_request"))},
        {"end", 200, R"({"ok":true,"state":"ending","code":"123456"})", ShareCallError::of(RedeemError::of(K::malformedResponse))},
    };
    for (const auto& c : cases) {
        const std::string op = c.operation;
        const std::string label = op + " " + std::to_string(c.status) + " " + c.body;
        // End shares the create path, so its body is what sets it apart. The create and resolve
        // rows send the same body here, so for them the path decides.
        const std::string path = op == "resolve" ? "/api/camera-share/resolve" : "/api/camera-share/create";
        const std::string body = op == "end" ? R"({"operation":"end","code":"123456","deviceToken":"t"})"
                                             : R"({"code":"123456","operation":"resolve"})";
        // curl and our session read the same reply.
        standIn->script(op, {c.status, c.body});
        const CurlReply byCurl = curlPost(standIn->baseURL() + path, body, certificate->certificateFile(), dir);
        standIn->script(op, {c.status, c.body});
        const WebResult ours = raw(path, body, *session);
        // The message is evaluated just when the assertion fails, which is when the variant holds
        // the transport error, so the std::get in it does not throw.
        ASSERT_TRUE(std::holds_alternative<WebResponse>(ours)) << label << ": " << std::get<WebTransportError>(ours).text;
        EXPECT_EQ(byCurl.status, c.status) << label;
        EXPECT_EQ(std::get<WebResponse>(ours).status, byCurl.status) << label;
        EXPECT_EQ(std::get<WebResponse>(ours).body, byCurl.body) << label;

        // The client maps it by its table.
        standIn->script(op, {c.status, c.body});
        // Stays empty on success, so the three operations can be compared with the expected value
        // in the same way.
        std::optional<ShareCallError> error;
        if (op == "create") {
            auto r = wait<ShareResult<RedeemedDeviceRecord>>([&](auto done) { client->createShare("r", done); });
            if (auto* e = std::get_if<ShareCallError>(&r)) error = *e;
        } else if (op == "resolve") {
            auto r = wait<ShareResult<CameraShareClient::Resolution>>([&](auto done) { client->resolve("123456", false, done); });
            if (auto* e = std::get_if<ShareCallError>(&r)) error = *e;
        } else {
            error = wait<std::optional<ShareCallError>>([&](auto done) { client->endShare(share, done); });
        }
        ASSERT_EQ(error.has_value(), c.expected.has_value()) << label << ": " << (error ? error->description() : "ok");
        // The expected decoding error is built with an empty text, so the kind alone is compared.
        if (error && c.expected->kind == ShareCallError::Kind::decoding) {
            EXPECT_EQ(error->kind, ShareCallError::Kind::decoding) << label;
        } else if (error) {
            EXPECT_EQ(*error, *c.expected) << label << ": " << error->description();
        }
    }
}

TEST_F(CameraShareClientIntegration, CertificatesAreCheckedAndTimeoutsEndARequest)
{
    // Without the extra CA the throwaway certificate is refused, by curl and by us.
    QtWebSession plain{std::string()};
    const WebResult refused = raw("/api/camera-share/resolve", "{}", plain);
    ASSERT_TRUE(std::holds_alternative<WebTransportError>(refused));
    EXPECT_EQ(std::get<WebTransportError>(refused).kind, WebTransportError::Kind::secureConnectionFailed);

    // A reply held back beyond the request's timeout ends it as timed out.
    standIn->script("resolve", {200, "{}", "application/json", std::chrono::seconds(20)});
    const WebResult late = raw("/api/camera-share/resolve", "{}", *session, std::chrono::milliseconds(500));
    ASSERT_TRUE(std::holds_alternative<WebTransportError>(late));
    EXPECT_EQ(std::get<WebTransportError>(late).kind, WebTransportError::Kind::timedOut);

    // A hang-up without a reply is a transport error the end call tries again.
    standIn->script("end", {200, "", "application/json", std::chrono::milliseconds(0), true});
    // Queued behind the hang-up, so this answers the second attempt. Its code has to match the one
    // in the record below, or the end would not count as confirmed.
    standIn->script("end", {200, R"({"ok":true,"state":"ended","code":"123456"})"});
    RedeemedDeviceRecord share;
    share.deviceToken = "t";
    share.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://x/"};
    const auto error = wait<std::optional<ShareCallError>>([&](auto done) { client->endShare(share, done); });
    EXPECT_FALSE(error) << error->description();
    // One attempt lost to the hang-up plus one confirmed. The fixture makes a new server for each
    // test, so no earlier calls are counted.
    EXPECT_EQ(standIn->count("end"), 2u);
}

} // namespace
} // namespace velmora
