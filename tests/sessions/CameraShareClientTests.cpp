// The camera-share client against scripted replies: the error table of each operation, the
// vetting of a created share, the end's five attempts on the test clock, and the rule that
// only the API's own error body makes a 404 or 410 mean "already closed".
#include "Velmora/sessions/CameraShareClient.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/SettingsLockHolder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using nlohmann::json;
using test::ScriptedWebSession;
using K = RedeemError::Kind;

// Runs the client against a scripted web session and a clock moved by hand, checking both what it
// sends and what it makes of each reply. A test fills web.script and calls create, resolve or end;
// these go through run, which drains the main queue and advances the clock until the callback has
// fired. web.requests records what was sent, so attempts can be counted and bodies parsed. Retry
// waits pass only when the clock is advanced, so tests that watch the timing or cancel halfway
// call the client directly and do the draining themselves.
const std::string base = "https://web.example.com";

// A create reply that passes the vetting. Tests change one part of it at a time, so a refusal can
// be put down to that part. The link is built from base because the vetting refuses one on another
// host.
json grant()
{
    return {{"ok", true},
            {"deviceToken", "dt-secret"},
            {"tenant", "acme"},
            {"capabilities", {{"srt", true}, {"record", true}}},
            {"transport", {{"srtUrl", "srt://live:8890?streamid=publish:kivo-camera/acme/cam-a/live"}, {"streamId", "kivo-camera/acme/cam-a/live"}}},
            {"mode", "open-share"},
            {"role", "source"},
            {"code", "123456"},
            {"shareURL", base + "/iphone/123456"}};
}

// A record endShare accepts: an open share with this device as source, a code and a device token.
// Being built by hand, it lets the end tests run without a create first, which keeps their request
// counts free of other calls.
RedeemedDeviceRecord shareRecord()
{
    RedeemedDeviceRecord r;
    r.deviceToken = "dt-secret";
    r.tenant = "acme";
    r.endpoints.srtUrl = "srt://live?streamid=publish:x";
    r.label = "L";
    r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", base + "/s"};
    return r;
}

class CameraShareClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures this, so TearDown has to remove it before the fixture and its lines
        // are destroyed.
        log::setSink([this](log::Stream, std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override { log::setSink({}); }

    // Starts a call and returns what its callback delivers. T has to be named by the caller, since
    // it cannot be deduced from a lambda passed as std::function. With an optional as T, as for
    // end, the outer optional tells whether the callback came and the inner one holds the error.
    template <class T>
    T run(const std::function<void(std::function<void(T)>)>& call)
    {
        std::optional<T> result;
        // Lets the wait below end on a new request as well as on a result. A call refused before
        // sending gives just the result, while a retried end gives a request long before it gives
        // a result.
        const auto sent = web.requests.size();
        call([&](T r) { result = std::move(r); });
        // A create first has the install id read off this thread.
        MainQueue::runUntil([&] { return result || web.requests.size() > sent; }, std::chrono::seconds(30));
        // Drains before each step, so work due at the present time is done before the clock moves
        // on. 1000 steps of 0.1 s make 100 s of test time, well above the 9.0 s a fully retried
        // end takes, and the bound keeps a lost callback from looping forever.
        for (int i = 0; i < 1000 && !result; ++i) {
            MainQueue::drain();
            if (!result) clock.advance(seconds(0.1));
        }
        EXPECT_TRUE(result.has_value());
        return std::move(*result);
    }

    ShareResult<RedeemedDeviceRecord> create()
    {
        return run<ShareResult<RedeemedDeviceRecord>>([&](auto done) { client.createShare("req-1", done); });
    }
    ShareResult<CameraShareClient::Resolution> resolve(const std::string& code = "123456")
    {
        return run<ShareResult<CameraShareClient::Resolution>>([&](auto done) { client.resolve(code, false, done); });
    }
    std::optional<ShareCallError> end(const RedeemedDeviceRecord& record = shareRecord())
    {
        return run<std::optional<ShareCallError>>([&](auto done) { client.endShare(record, done); });
    }

    // The order matters: the client is built from web, defaults and clock, so it is declared after
    // them and destroyed before them, and the directory outlives the settings object whose file
    // lies in it.
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    TestClock clock;
    ScriptedWebSession web;
    CameraShareClient client{web, base, defaults, clock};
    std::vector<std::string> lines;
};

ShareCallError redeemed(RedeemError e) { return ShareCallError::of(std::move(e)); }

TEST_F(CameraShareClientTest, CreateSendsTheDeviceAndBuildsTheRecord)
{
    web.script = {ScriptedWebSession::reply(200, grant().dump())};
    auto result = create();
    ASSERT_TRUE(std::holds_alternative<RedeemedDeviceRecord>(result)) << std::get<ShareCallError>(result).description();
    const auto& record = std::get<RedeemedDeviceRecord>(result);
    EXPECT_EQ(record.deviceToken, "dt-secret");
    EXPECT_EQ(record.code, "123456");
    EXPECT_TRUE(record.isOpenShareSource());
    // The grant sets two capabilities; the third, which it does not mention, reads as false.
    EXPECT_EQ(record.capabilities, (RedeemCapabilities{true, true, false}));
    ASSERT_EQ(web.requests.size(), 1u);
    const auto& request = web.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, base + "/api/camera-share/create");
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    const auto body = json::parse(request.body);
    EXPECT_EQ(body["requestID"], "req-1");
    EXPECT_EQ(body["device"]["platform"], "macos");
    // value() throws on a missing key, so this also shows that the create stored the id it sent.
    EXPECT_EQ(body["device"]["deviceId"], defaults.stringForKey("kivo.camera.device.installId").value());
    EXPECT_EQ(body["device"]["label"], record.label);
}

// The fault: the share key read the install id on the GUI thread through the settings file's
// lock, and stood still while another program held it. The call returns at once; the request
// goes out, with the id the file agreed on, once the lock is free.
TEST_F(CameraShareClientTest, CreateNeverWaitsForTheSettingsFile)
{
    web.script = {ScriptedWebSession::reply(200, grant().dump())};
    // Declared outside the block because the callback fills it after the lock has been released.
    std::optional<ShareResult<RedeemedDeviceRecord>> result;
    {
        // The lock is held up to the end of this block. Within it the call has to return and
        // nothing may be sent; the request follows once the holder is destroyed.
        test::SettingsLockHolder held(defaults.path());
        ASSERT_TRUE(held.locked());
        client.createShare("req-1", [&](auto r) { result = std::move(r); });
        EXPECT_FALSE(held.gaveUp()) << "the share key waited for the settings file's lock";
        MainQueue::drain();
        EXPECT_TRUE(web.requests.empty()) << "sent without the install id";
    }
    ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(std::holds_alternative<RedeemedDeviceRecord>(*result));
    ASSERT_EQ(web.requests.size(), 1u);
    // Asks a second UserDefaults on the same path, so the id must have reached the file and not
    // just the object the client was given.
    const auto id = UserDefaults(defaults.path()).stringForKey("kivo.camera.device.installId");
    ASSERT_TRUE(id && !id->empty());
    EXPECT_EQ(json::parse(web.requests[0].body)["device"]["deviceId"], *id);
}

TEST_F(CameraShareClientTest, CreateRepliesThatFailVetting)
{
    struct Case {
        const char* name;
        // Edits a fresh copy of the grant in place, so a row needs to state just what makes its
        // reply unacceptable.
        std::function<void(json&)> change;
        ShareCallError::Kind expected;
    };
    // The redeem rows can be read but are refused for what they say; the decoding rows cannot be
    // turned into the client's types, such as a mode spelled with an underscore. The full-width
    // code has six characters, yet they are not ASCII digits, so it is refused like the codes of
    // five and seven digits. In the row without a stream id, the whole transport is replaced, so
    // the URL offers none to fall back on either.
    const Case cases[] = {
        {"not ok", [](json& g) { g["ok"] = false; }, ShareCallError::Kind::redeem},
        {"no srt", [](json& g) { g["capabilities"]["srt"] = false; }, ShareCallError::Kind::redeem},
        {"closed request", [](json& g) { g["mode"] = "closed-request"; }, ShareCallError::Kind::redeem},
        {"viewer", [](json& g) { g["role"] = "viewer"; }, ShareCallError::Kind::redeem},
        {"five digits", [](json& g) { g["code"] = "12345"; }, ShareCallError::Kind::redeem},
        {"seven digits", [](json& g) { g["code"] = "1234567"; }, ShareCallError::Kind::redeem},
        {"full-width digits", [](json& g) { g["code"] = "\uff11\uff12\uff13\uff14\uff15\uff16"; }, ShareCallError::Kind::redeem},
        {"plain http link", [](json& g) { g["shareURL"] = "http://web.example.com/iphone/123456"; }, ShareCallError::Kind::redeem},
        {"link on another host", [](json& g) { g["shareURL"] = "https://evil.example.com/x"; }, ShareCallError::Kind::redeem},
        {"no stream id anywhere", [](json& g) { g["transport"] = {{"srtUrl", "srt://live:8890"}}; }, ShareCallError::Kind::redeem},
        {"stream id with a query in it", [](json& g) { g["transport"]["streamId"] = "a/b?x=1"; }, ShareCallError::Kind::redeem},
        {"stream id with blanks", [](json& g) { g["transport"]["streamId"] = "a b"; }, ShareCallError::Kind::redeem},
        {"no share link", [](json& g) { g.erase("shareURL"); }, ShareCallError::Kind::decoding},
        {"unknown mode", [](json& g) { g["mode"] = "open_share"; }, ShareCallError::Kind::decoding},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one row's change does not carry over into the next.
        json g = grant();
        c.change(g);
        web.script = {ScriptedWebSession::reply(200, g.dump())};
        auto result = create();
        ASSERT_TRUE(std::holds_alternative<ShareCallError>(result)) << c.name;
        const auto& error = std::get<ShareCallError>(result);
        EXPECT_EQ(error.kind, c.expected) << c.name;
        // Every refusal by content is the same malformedResponse; for the decoding rows the kind
        // is the whole check.
        if (c.expected == ShareCallError::Kind::redeem) {
            EXPECT_EQ(error.redeem, RedeemError::of(K::malformedResponse)) << c.name;
        }
    }
}

TEST_F(CameraShareClientTest, CreateFindsTheStreamIDInTheSRTURLAndKeepsTheFieldAbsent)
{
    json g = grant();
    g["transport"] = {{"srtUrl", "srt://live:8890?streamid=publish:kivo-camera/acme/cam-a/live"}};
    web.script = {ScriptedWebSession::reply(200, g.dump())};
    auto result = create();
    ASSERT_TRUE(std::holds_alternative<RedeemedDeviceRecord>(result));
    // The field mirrors the reply, so it stays empty when the reply has no streamId. The name is
    // still found through the URL: publish:kivo-camera/acme/cam-a/live ends in live.
    EXPECT_FALSE(std::get<RedeemedDeviceRecord>(result).endpoints.streamId);
    EXPECT_EQ(std::get<RedeemedDeviceRecord>(result).streamName(), "live");
}

// One row of the error table. Each row has to end in an error, so expected is not an optional,
// unlike in the end test further down.
struct ErrorCase {
    const char* operation;
    int status;
    std::string body;
    ShareCallError expected;
};

TEST_F(CameraShareClientTest, ErrorRepliesFollowTheTable)
{
    const auto unavailable = redeemed(RedeemError::network("Camera sharing is currently unavailable. Please try again later."));
    const auto pending = redeemed(RedeemError::network("Your camera share is being prepared. Please try again in 30 seconds."));
    // A known error name mostly outweighs the status: camera_full with 500 is cameraFull, not a
    // server error. A 401 goes the other way: unknown_code with 401 still gives create its
    // unavailable message, and code_revoked gives resolve endpointUnavailable. For resolve a 404
    // counts as an unknown code just when the body says so. An error that is not a string, like
    // the 7, is treated as absent, and 429 and 503 need no readable body to mean rateLimited.
    const ErrorCase cases[] = {
        {"create", 410, R"({"error":"session_ended"})", redeemed(RedeemError::of(K::sessionEnded))},
        {"resolve", 410, R"({"error":"session_ended"})", redeemed(RedeemError::of(K::sessionEnded))},
        {"create", 500, R"({"error":"camera_full"})", redeemed(RedeemError::of(K::cameraFull))},
        {"resolve", 409, R"({"error":"request_pending"})", pending},
        {"create", 409, R"({"error":"request_pending"})", pending},
        {"resolve", 401, R"({"error":"code_revoked"})", ShareCallError::endpointUnavailable()},
        {"resolve", 404, "", ShareCallError::endpointUnavailable()},
        {"resolve", 404, R"({"error":"nope"})", ShareCallError::endpointUnavailable()},
        {"resolve", 404, R"({"error":"unknown_code"})", redeemed(RedeemError::of(K::unknownCode))},
        {"create", 404, "", unavailable},
        {"create", 401, R"({"error":"unknown_code"})", unavailable},
        {"create", 503, "", redeemed(RedeemError::of(K::rateLimited))},
        {"resolve", 429, "<html>busy</html>", redeemed(RedeemError::of(K::rateLimited))},
        {"create", 403, R"({"error":"pool_full"})", redeemed(RedeemError::poolFull({}))},
        {"create", 500, R"({"error":"boom"})", redeemed(RedeemError::server(500, "boom"))},
        {"resolve", 400, R"({"error":7})", redeemed(RedeemError::server(400, {}))},
        {"resolve", 0, "", redeemed(RedeemError::of(K::malformedResponse))},
    };
    for (const auto& c : cases) {
        web.script = {ScriptedWebSession::reply(c.status, c.body)};
        const std::string label = std::string(c.operation) + " " + std::to_string(c.status) + " " + c.body;
        if (std::string(c.operation) == "create") {
            auto result = create();
            ASSERT_TRUE(std::holds_alternative<ShareCallError>(result)) << label;
            EXPECT_EQ(std::get<ShareCallError>(result), c.expected) << label << ": " << std::get<ShareCallError>(result).description();
        } else {
            auto result = resolve();
            ASSERT_TRUE(std::holds_alternative<ShareCallError>(result)) << label;
            EXPECT_EQ(std::get<ShareCallError>(result), c.expected) << label << ": " << std::get<ShareCallError>(result).description();
        }
    }
}

TEST_F(CameraShareClientTest, ResolveReturnsTheReplyAsItIs)
{
    web.script = {ScriptedWebSession::reply(200, R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456"})")};
    auto result = resolve();
    ASSERT_TRUE(std::holds_alternative<CameraShareClient::Resolution>(result));
    // A reply without a stream path is still a success; the field is left empty instead of being
    // filled in.
    EXPECT_FALSE(std::get<CameraShareClient::Resolution>(result).streamPath);
    // Compares the whole object, so an extra field would fail the test, while the order of the
    // keys does not matter.
    EXPECT_EQ(json::parse(web.requests.back().body), (json{{"code", "123456"}, {"operation", "resolve"}}));
    EXPECT_EQ(web.requests.back().url, base + "/api/camera-share/resolve");

    // A 200 is not enough: with ok set to false the reply is refused as malformed, as it is for
    // create.
    web.script = {ScriptedWebSession::reply(200, R"({"ok":false,"mode":"open-share","role":"viewer"})")};
    EXPECT_EQ(std::get<ShareCallError>(resolve()), redeemed(RedeemError::of(K::malformedResponse)));
}

TEST_F(CameraShareClientTest, EndRetriesFiveTimesOnTheSchedule)
{
    // A single scripted reply serves the five attempts, so each of them sees the same 503.
    web.script = {ScriptedWebSession::reply(503, R"({"error":"busy"})")};
    const auto start = clock.now();
    std::vector<Clock::Duration> sentAt;
    auto record = shareRecord();
    // The outer optional is set once the callback has come, the inner one holds the error it
    // brought. Both levels are needed, since a successful end also calls back, with an empty inner
    // value.
    std::optional<std::optional<ShareCallError>> result;
    client.endShare(record, [&](std::optional<ShareCallError> e) { result = e; });
    std::size_t seen = 0;
    while (!result) {
        // Drains before looking, so a request due now is noted with the present time and not one
        // step late.
        MainQueue::drain();
        if (web.requests.size() > seen) {
            seen = web.requests.size();
            sentAt.push_back(clock.now() - start);
        }
        // Each wait is a multiple of 0.6 s, so steps of 100 ms land on the deadlines and the times
        // can be compared for equality.
        if (!result) clock.advance(std::chrono::milliseconds(100));
        // Bounds the loop in test time, in case the callback never comes.
        ASSERT_LT(clock.now() - start, std::chrono::seconds(60));
    }
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, redeemed(RedeemError::server(503, "busy")));
    // The wait grows by 0.6 s after each attempt: 0.6, 1.2, 1.8 and 2.4 s. Added up, the attempts
    // start at 0.6, then 0.6 + 1.2 = 1.8, 1.8 + 1.8 = 3.6 and 3.6 + 2.4 = 6.0.
    EXPECT_EQ(sentAt, (std::vector<Clock::Duration>{seconds(0), seconds(0.6), seconds(1.8), seconds(3.6), seconds(6.0)}));
    EXPECT_EQ(clock.now() - start, seconds(9.0)); // the last wait of 3.0 s comes before the error
    const auto body = json::parse(web.requests[0].body);
    EXPECT_EQ(body, (json{{"operation", "end"}, {"code", "123456"}, {"deviceToken", "dt-secret"}}));
    EXPECT_EQ(web.requests[0].url, base + "/api/camera-share/create");
    // The token has to travel in the request body but must not appear in any log line, not even
    // after five failed attempts.
    for (const auto& line : lines) EXPECT_EQ(line.find("dt-secret"), std::string::npos) << line;
}

TEST_F(CameraShareClientTest, EndOutcomesOfOneAttempt)
{
    struct Case {
        const char* name;
        WebResult reply;
        // Empty when the share counts as closed, which includes a 404 or 410 that names the API's
        // own error.
        std::optional<ShareCallError> expected;
        // Attempts made before the callback: 1 for an outcome that is final at once, 5 for a
        // failure that is retried until the attempts run out.
        std::size_t requests;
    };
    // An end is confirmed just when the state is ended and the code is the record's own: 654321 is
    // refused for a share with 123456, and so is a state of ending. Neither is sent again, since
    // the server did answer. Of the two transport failures, the refused certificate is final,
    // while the unreachable host uses up the five attempts.
    const Case cases[] = {
        {"confirmed", ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})"), std::nullopt, 1},
        {"still ending", ScriptedWebSession::reply(200, R"({"ok":true,"state":"ending","code":"123456"})"),
         redeemed(RedeemError::of(K::malformedResponse)), 1},
        {"another code", ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"654321"})"),
         redeemed(RedeemError::of(K::malformedResponse)), 1},
        {"undecodable success", ScriptedWebSession::reply(200, "{}"), ShareCallError::decoding(""), 1},
        {"already closed", ScriptedWebSession::reply(404, R"({"error":"unknown_code"})"), std::nullopt, 1},
        {"gone", ScriptedWebSession::reply(410, R"({"error":"session_ended"})"), std::nullopt, 1},
        // A 404 or 410 without the API's error body comes from something else (a wrong host,
        // a proxy): the share is not known to be closed.
        {"404 page of another server", ScriptedWebSession::reply(404, "<html>Not Found</html>"),
         redeemed(RedeemError::server(404, {})), 1},
        {"empty 410", ScriptedWebSession::reply(410, ""), redeemed(RedeemError::server(410, {})), 1},
        {"bad request", ScriptedWebSession::reply(400, ""), redeemed(RedeemError::server(400, {})), 1},
        {"certificate refused", ScriptedWebSession::failure(WebTransportError::Kind::secureConnectionFailed),
         ShareCallError::transportError({WebTransportError::Kind::secureConnectionFailed, "scripted"}), 1},
        {"host unreachable", ScriptedWebSession::failure(WebTransportError::Kind::cannotConnectToHost),
         ShareCallError::transportError({WebTransportError::Kind::cannotConnectToHost, "scripted"}), 5},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so without this the count would include the requests of
        // earlier rows.
        web.requests.clear();
        web.script = {c.reply};
        auto result = end();
        EXPECT_EQ(web.requests.size(), c.requests) << c.name;
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.name << ": " << (result ? result->description() : "ok");
        // Success has no error to compare, and the line above has already checked that the row
        // expects none.
        if (!result) continue;
        EXPECT_EQ(result->kind, c.expected->kind) << c.name;
        if (c.expected->kind != ShareCallError::Kind::decoding) {
            EXPECT_EQ(*result, *c.expected) << c.name;
        }
    }
}

TEST_F(CameraShareClientTest, EndNeedsAnOpenShareOfThisDevice)
{
    auto noSharing = shareRecord();
    noSharing.sharing.reset();
    auto viewer = shareRecord();
    // Just the mode differs from the accepted record; the role stays source. An open share is
    // required, so this alone is enough for a refusal.
    viewer.sharing->mode = CameraSessionMode::closedRequest;
    for (const auto& record : {noSharing, viewer})
        EXPECT_EQ(end(record), redeemed(RedeemError::of(K::malformedResponse)));
    // Both records are refused before anything is sent, and the error still arrives through the
    // callback.
    EXPECT_TRUE(web.requests.empty());
}

TEST_F(CameraShareClientTest, CancellingEndsTheWaitAndTheRequest)
{
    web.script = {ScriptedWebSession::reply(503, "")};
    auto cancellation = std::make_shared<ShareCancellation>();
    std::optional<std::optional<ShareCallError>> result;
    client.endShare(shareRecord(), [&](std::optional<ShareCallError> e) { result = e; }, cancellation);
    MainQueue::drain(); // first attempt failed; now waiting 0.6 s
    ASSERT_FALSE(result);
    cancellation->cancel();
    MainQueue::drain();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->isCancellation());
    // 30 s goes well past the 9.0 s of the whole retry schedule, so a timer left behind by the
    // cancelled wait would have sent a second request by now.
    clock.advance(seconds(30));
    MainQueue::drain();
    EXPECT_EQ(web.requests.size(), 1u);

    // Cancelled while the request is in flight.
    web.hold = true;
    result.reset();
    auto second = std::make_shared<ShareCancellation>();
    client.endShare(shareRecord(), [&](std::optional<ShareCallError> e) { result = e; }, second);
    // Here the result has to be there as soon as cancel returns: unlike after the cancelled wait
    // above, no drain comes before the check.
    second->cancel();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->isCancellation());
    web.release();
    MainQueue::drain(); // the late reply changes nothing
    // One request from each of the two endShare calls.
    EXPECT_EQ(web.requests.size(), 2u);
}

TEST_F(CameraShareClientTest, RetryableFailures)
{
    using T = WebTransportError::Kind;
    // Failures of the connection itself, where a later attempt may get through. The end test shows
    // the effect: cannotConnectToHost leads to five requests.
    for (auto kind : {T::timedOut, T::connectionLost, T::cannotConnectToHost, T::cannotFindHost, T::notConnectedToInternet})
        EXPECT_TRUE(CameraShareClient::isRetryable(ShareCallError::transportError({kind, ""})));
    // A refused certificate would be refused again, and a cancelled request must not be restarted.
    for (auto kind : {T::secureConnectionFailed, T::cancelled, T::other})
        EXPECT_FALSE(CameraShareClient::isRetryable(ShareCallError::transportError({kind, ""})));
    EXPECT_TRUE(CameraShareClient::isRetryable(redeemed(RedeemError::of(K::rateLimited))));
    // Of the 4xx codes tried here just 409 and 429 are worth another attempt. 599 here and 600
    // below mark the upper edge of the server error range.
    for (int status : {409, 429, 500, 599}) EXPECT_TRUE(CameraShareClient::isRetryable(redeemed(RedeemError::server(status, {}))));
    for (int status : {400, 404, 600}) EXPECT_FALSE(CameraShareClient::isRetryable(redeemed(RedeemError::server(status, {}))));
    EXPECT_FALSE(CameraShareClient::isRetryable(ShareCallError::cancelled()));
}

} // namespace
} // namespace velmora
