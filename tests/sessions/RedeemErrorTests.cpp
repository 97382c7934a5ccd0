// The service's error replies become the user's errors by the first matching rule, and each
// error shows its fixed text.
#include "Velmora/sessions/RedeemError.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Kind = RedeemError::Kind;

// One reply in the three parts RedeemError::fromReply takes, with the error it must become.
struct MappingCase {
    std::int64_t status;
    // Empty when the reply carries no error code; the status then decides alone.
    std::optional<std::string> code;
    // Matters only to "pool_full": 4 must come back inside poolFull(4), and without it the error
    // is still poolFull, just with no count.
    std::optional<std::int64_t> maxDevices;
    RedeemError expected;
};

TEST(RedeemError, RepliesMapByTheFirstMatchingRule)
{
    // Known codes are tried before the status. 429 with "too_many_attempts" is tooManyAttempts,
    // while a bare 429 is rateLimited. 503 with "whatever" matches no code and falls through to
    // the status rule. 500 with "Unknown_Code" matches neither, so it ends as a server error that
    // keeps both status and code.
    const MappingCase cases[] = {
        {404, "unknown_code", {}, RedeemError::of(Kind::unknownCode)},
        {500, "code_revoked", {}, RedeemError::of(Kind::codeRevoked)},
        {503, "pool_full", 4, RedeemError::poolFull(4)}, // the code wins over the busy status
        {409, "pool_full", {}, RedeemError::poolFull({})},
        {400, "code_expired", {}, RedeemError::of(Kind::codeExpired)},
        {403, "device_revoked", {}, RedeemError::of(Kind::deviceRevoked)},
        {429, "too_many_attempts", {}, RedeemError::of(Kind::tooManyAttempts)},
        {429, {}, {}, RedeemError::of(Kind::rateLimited)},
        {503, "whatever", {}, RedeemError::of(Kind::rateLimited)},
        {500, "Unknown_Code", {}, RedeemError::server(500, "Unknown_Code")}, // codes are case-sensitive
        {500, {}, {}, RedeemError::server(500, {})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedeemError::fromReply(c.status, c.code, c.maxDevices), c.expected)
            << c.status << " " << c.code.value_or("-");
    }
}

// Texts are compared whole, so rewording a message means changing its row here too.
TEST(RedeemError, EveryCaseShowsItsFixedText)
{
    // The device count picks the wording: 1 gives "1 device", 0 and 5 give "devices", and no count
    // gives a sentence without a number. The details "boom" and "socket closed" must not reach the
    // user, though the status 500 does. The apostrophes are the typographic U+2019, so a plain one
    // would fail the comparison.
    const std::pair<RedeemError, std::string> cases[] = {
        {RedeemError::poolFull({}), "This code is already at its device limit. Remove one from your Velmora panel."},
        {RedeemError::poolFull(1), "This code already has 1 device. Remove one from your Velmora panel."},
        {RedeemError::poolFull(0), "This code already has 0 devices. Remove one from your Velmora panel."},
        {RedeemError::poolFull(5), "This code already has 5 devices. Remove one from your Velmora panel."},
        {RedeemError::server(500, "boom"), "Something went wrong (500). Please try again."},
        {RedeemError::network("socket closed"), "Couldn\u2019t reach Velmora. Check your connection and try again."},
        {RedeemError::of(Kind::cameraFull), "This camera is full. Try again shortly."},
        {RedeemError::of(Kind::sessionEnded),
         "This camera share has ended. Ask the person sharing to start a new share and send you its code."},
        {RedeemError::of(Kind::unknownCode), "That code isn\u2019t valid."},
        {RedeemError::of(Kind::codeRevoked), "This code has been turned off."},
        {RedeemError::of(Kind::codeExpired), "This code has expired."},
        {RedeemError::of(Kind::deviceRevoked), "This device\u2019s access was removed."},
        {RedeemError::of(Kind::tooManyAttempts), "Too many tries. Wait a minute and try again."},
        {RedeemError::of(Kind::rateLimited), "Velmora is busy right now. Wait a moment and try again."},
        {RedeemError::of(Kind::malformedResponse), "Unexpected response from Velmora. Please try again."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text) << error.debugDescription();
}

// Equality covers details the user's text leaves out. The mapping test above relies on this:
// without it, a server error that lost its code would still pass.
TEST(RedeemError, NetworkErrorsCompareTheirHiddenText)
{
    EXPECT_EQ(RedeemError::network("a"), RedeemError::network("a"));
    EXPECT_NE(RedeemError::network("a"), RedeemError::network("b"));
    EXPECT_NE(RedeemError::server(500, "x"), RedeemError::server(500, {}));
}

} // namespace
} // namespace velmora
