// The return-token request and the checks of its answer: one proof at most, the identity
// that proof implies, status 200 only, and the room and identity of the reply.
#include "Velmora/calls/ReturnTokenAPI.h"

#include "Velmora/calls/ReturnFailure.h"
#include "base/MainQueue.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

// Checks ReturnTokenAPI in three stages with no server: the request it builds, its reading of a
// canned answer, and the fetch that joins the two through a WebSession. The first two stages are
// called directly, mostly with tables whose case names appear in a failure. The reply and good
// helpers make a valid answer, which the reading tests then alter. The last test uses a session
// that posts its answer to the main queue, so that queue must be drained before the result is
// looked at.
TEST(ReturnTokenAPI, RequestCarriesOneProofAndTheFixedMode)
{
    struct Case {
        const char* name;
        std::optional<std::string> deviceToken, nonce;
        std::optional<std::pair<std::string, std::string>> swap;
        json expected;
    };
    // A braced list of pairs that start with a string becomes a JSON object. In the swap case the
    // pair's first value is expected as swapNonce and its second as swapAttempt, which stays the
    // text "2"; the number 2 would not compare equal.
    const Case cases[] = {
        {"camera", "dev-1", std::nullopt, std::nullopt, {{"code", "123456"}, {"returnMode", "swap"}, {"deviceToken", "dev-1"}}},
        {"both proofs: the device token wins", "dev-1", "AbC", std::nullopt,
         {{"code", "123456"}, {"returnMode", "swap"}, {"deviceToken", "dev-1"}}},
        {"viewer", std::nullopt, "AbC", std::nullopt, {{"code", "123456"}, {"returnMode", "swap"}, {"clientNonce", "AbC"}}},
        {"no proof", std::nullopt, std::nullopt, std::nullopt, {{"code", "123456"}, {"returnMode", "swap"}}},
        {"swap pair", std::nullopt, "n", std::pair<std::string, std::string>{"sn", "2"},
         {{"code", "123456"}, {"returnMode", "swap"}, {"clientNonce", "n"}, {"swapNonce", "sn"}, {"swapAttempt", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = ReturnTokenAPI::request("https://web.example", "123456", c.deviceToken, c.nonce, c.swap);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "https://web.example/api/camera-share/return-token");
        EXPECT_EQ(request.timeout, std::chrono::seconds(12));
        // Ends the test on a wrong count, because the next check indexes the first header.
        ASSERT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
        // Comparing parsed JSON ignores the order of keys, yet an extra key, such as clientNonce
        // beside deviceToken, still fails the case.
        EXPECT_EQ(json::parse(request.body), c.expected);
    }
}

WebResponse reply(int status, json body)
{
    // The body is turned into text because read parses it itself. Cases whose body is not JSON
    // build their WebResponse directly.
    return {status, body.dump()};
}

json good(const std::string& identity)
{
    // The room is fixed to code 123456, so a test that asks with another code must replace the
    // room as well.
    return {{"url", "wss://room.example"}, {"token", "t0k"}, {"room", "camera-return-123456"}, {"identity", identity}};
}

TEST(ReturnTokenAPI, AnswerMustBeForTheRoomAndIdentityAsked)
{
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        WebResponse response;
        std::optional<std::string> deviceToken, nonce;
        std::optional<ReturnFailure> failure; // none: accepted
    };
    json otherRoom = good("sharer-123456");
    otherRoom["room"] = "camera-return-654321";
    // The expected identity follows from the proof: nonce AbC gives viewer-abc, so viewer-AbC is
    // refused. Without a proof even "viewer-" must fail, so an absent nonce cannot count as an
    // empty one. The bodies sent with status 500 and 0 are not JSON, yet the token failure is
    // expected, so the status outranks a body that does not parse.
    const Case cases[] = {
        {"camera", reply(200, good("sharer-123456")), "dev", none, std::nullopt},
        {"viewer nonce in lower case", reply(200, good("viewer-abc")), none, "AbC", std::nullopt},
        {"viewer nonce kept in its case", reply(200, good("viewer-AbC")), none, "AbC", ReturnFailure::token},
        {"both proofs expect the sharer", reply(200, good("viewer-abc")), "dev", "AbC", ReturnFailure::token},
        {"status 201 with a valid body", reply(201, good("sharer-123456")), "dev", none, ReturnFailure::token},
        {"status 500", {500, "oops"}, "dev", none, ReturnFailure::token},
        {"not HTTP", {0, ""}, "dev", none, ReturnFailure::token},
        {"another share's room", reply(200, otherRoom), "dev", none, ReturnFailure::token},
        {"no proof matches nothing", reply(200, good("viewer-")), none, none, ReturnFailure::token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ReturnTokenAPI::read(c.response, "123456", c.deviceToken, c.nonce);
        if (!c.failure) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result->token, "t0k");
            EXPECT_EQ(result->url, "wss://room.example");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), makeError(*c.failure));
        }
    }
}

TEST(ReturnTokenAPI, SwapGrantIsOptionalAndAMissingKeyIsADecodingError)
{
    // This test asks with code 1, so both identity and room are changed to match; otherwise the
    // answer would be refused before swap mattered. A null swap must read as no grant.
    json withNull = good("sharer-1");
    withNull["room"] = "camera-return-1";
    withNull["swap"] = nullptr;
    auto a = ReturnTokenAPI::read(reply(200, withNull), "1", "dev", std::nullopt);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->swap);

    json withGrant = withNull;
    withGrant["swap"] = {{"code", "1"}, {"clientNonce", "n"}, {"attempt", "2"}, {"streamPath", "p"}, {"publishURL", "u"}};
    auto b = ReturnTokenAPI::read(reply(200, withGrant), "1", "dev", std::nullopt);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b->swap);
    EXPECT_EQ(b->swap->publishURL, "u");

    json missing = withNull;
    // Only identity differs from the answer accepted above, so the error can come from nothing
    // else, and its message must name the key.
    missing.erase("identity");
    auto c = ReturnTokenAPI::read(reply(200, missing), "1", "dev", std::nullopt);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().domain, "DecodingError");
    EXPECT_NE(c.error().message.find("identity"), std::string::npos);

    auto d = ReturnTokenAPI::read({200, "not json"}, "1", "dev", std::nullopt);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().domain, "DecodingError");
}

// Keeps each request and answers it with the preset result. The completion is posted rather than
// called inside send, as with a session that answers later.
class ScriptedSession final : public WebSession {
public:
    std::vector<WebRequest> requests;
    WebResult answer = WebTransportError{WebTransportError::Kind::timedOut, "The request timed out."};
    std::shared_ptr<WebTask> send(WebRequest request, std::function<void(WebResult)> done) override
    {
        requests.push_back(std::move(request));
        // The task holds its own copy of the answer, so changing the member afterwards does not
        // alter a reply already posted.
        MainQueue::post([done, a = answer] { done(a); });
        return nullptr;
    }
};

TEST(ReturnTokenAPI, TransportErrorPassesUnchanged)
{
    ScriptedSession session;
    std::optional<Result<ReturnTokenAPI::Credentials>> got;
    // The base URL ends in a slash here but not in the request test; both must lead to the same
    // address, without a doubled slash.
    ReturnTokenAPI::fetch(session, "https://web.example/", "123456", "dev", std::nullopt, std::nullopt,
                          [&](Result<ReturnTokenAPI::Credentials> r) { got = std::move(r); });
    MainQueue::drain();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    // The timedOut kind becomes code -1001 in the URLError domain, with its message kept word for
    // word.
    EXPECT_EQ(got->error(), (Error{"URLError", -1001, "The request timed out."}));
    ASSERT_EQ(session.requests.size(), 1u);
    EXPECT_EQ(session.requests[0].url, "https://web.example/api/camera-share/return-token");
}

} // namespace
} // namespace velmora
