/*
 * These tests turn an untrusted JSON payload and a receive time into a chat line, or into nothing
 * when there is no usable text. Text and name are trimmed, cleaned and cut first, and the initial
 * and the fallback id are then made from the cleaned values. A missing or unusable time stamp is
 * replaced by the receive time passed in, so the results don't depend on a real clock.
 */
#include "Velmora/control/CameraViewerMessage.h"

#include "base/PeerText.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The odd 123 ms show up again in the ids made below, which proves that the id keeps milliseconds.
const Clock::WallTime now = Clock::WallTime(milliseconds(1'700'000'000'123));

TEST(CameraViewerMessage, NeedsTextUnderMessage)
{
    // Blank text, text of the wrong type, no text, and payloads that aren't objects all have to
    // give nullopt without throwing.
    for (const json& payload : {json{{"message", "   "}}, json{{"message", 5}}, json{{"name", "A"}},
                                json::array(), json("hi")})
        EXPECT_EQ(CameraViewerMessage::fromPayload(payload, now), std::nullopt) << payload.dump();
}

TEST(CameraViewerMessage, SenderNameAndInitial)
{
    struct Case {
        json payload;
        std::string name;
        std::string initial;
    };
    // The name's first character wins over a supplied initial, which is used just when the name is
    // missing or blank. With neither, the initial is "?", not the "V" of the fallback name.
    // Upper-casing has to work beyond ASCII, as the accented cases show.
    const std::vector<Case> cases = {
        {{{"message", "hi"}, {"initial", "z"}}, "Viewer", "Z"},
        {{{"message", "hi"}}, "Viewer", "?"},
        {{{"message", "hi"}, {"name", " \u00c9cran "}}, "\u00c9cran", "\u00c9"},
        {{{"message", "hi"}, {"name", "\u00e9mile"}, {"initial", "q"}}, "\u00e9mile", "\u00c9"},
        {{{"message", "hi"}, {"name", "  "}, {"initial", " b"}}, "Viewer", "B"},
    };
    for (const auto& c : cases) {
        const auto line = CameraViewerMessage::fromPayload(c.payload, now);
        // The result is an optional, so the test has to stop here before the lines below
        // dereference it.
        ASSERT_TRUE(line) << c.payload.dump();
        EXPECT_EQ(line->senderName, c.name) << c.payload.dump();
        EXPECT_EQ(line->senderInitial, c.initial) << c.payload.dump();
        EXPECT_FALSE(line->isPresenceNotice);
    }
}

// Any participant writes these: the text is cut to the bound senders use, and the name and
// text lose line breaks, controls and bidi overrides (markup stays characters, for the
// screens to draw as plain text).
TEST(CameraViewerMessage, PeerTextIsCleanedAndBounded)
{
    const auto line = CameraViewerMessage::fromPayload(
        {{"message", std::string(10'000, 'm') + "\n"}, {"name", "\u202E<b>Ann</b>\nBell" + std::string(10'000, 'x')}},
        now);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, std::string(CameraViewerMessage::messageLimit, 'm'));
    // The override and the line break are dropped, which leaves 14 characters of markup and name.
    // The filler then takes up the rest of the limit, so cleaning has to come before cutting or
    // the name would end up short.
    EXPECT_EQ(line->senderName, "<b>Ann</b>Bell" + std::string(peerNameLimit - 14, 'x'));
    // The initial comes from the cleaned name; from the raw one it would be the invisible override
    // character.
    EXPECT_EQ(line->senderInitial, "<");
    // The name consists entirely of removed characters, so it counts as blank and falls back to
    // "Viewer". The line separator in the text is removed without a space in its place.
    const auto spoof = CameraViewerMessage::fromPayload({{"message", "hi\u2028there\u202E"}, {"name", "\u2066\n"}}, now);
    ASSERT_TRUE(spoof);
    EXPECT_EQ(spoof->message, "hithere");
    EXPECT_EQ(spoof->senderName, "Viewer");
}

TEST(CameraViewerMessage, TimestampFromNumericTsElseNow)
{
    // The helper dereferences the result without a check, which holds because the message text is
    // valid whatever "ts" is.
    const auto stamped = [](const json& ts) {
        return CameraViewerMessage::fromPayload({{"message", "hi"}, {"ts", ts}}, now)->timestamp;
    };
    EXPECT_EQ(stamped(1500), Clock::WallTime(milliseconds(1500)));
    // Fractions of a millisecond are kept: 1500.5 ms is 1,500,500 microseconds.
    EXPECT_EQ(stamped(1500.5), Clock::WallTime(microseconds(1'500'500)));
    EXPECT_EQ(stamped(std::uint64_t{1'600'000'000'000}), Clock::WallTime(milliseconds(1'600'000'000'000)));
    // A number written as text isn't parsed; the receive time is used.
    EXPECT_EQ(stamped("1500"), now);
    // Numbers the clock cannot hold are no time at all (a cast of them would be undefined).
    EXPECT_EQ(stamped(9.2e12), Clock::WallTime(milliseconds(9'200'000'000'000)));
    // The limit fits a signed 64-bit count of nanoseconds, which ends near 9.223e18: 9.2e12 ms is
    // 9.2e18 ns and fits, while 1e13 ms is 1e19 ns and doesn't. NaN needs care, because every
    // ordered comparison with it is false.
    for (const json& ts : {json(1e13), json(-1e13), json(1e300), json(std::numeric_limits<double>::quiet_NaN()),
                           json(std::numeric_limits<double>::infinity()), json(std::uint64_t(-1)),
                           json(std::numeric_limits<std::int64_t>::min())})
        EXPECT_EQ(stamped(ts), now) << ts.dump();
    EXPECT_EQ(CameraViewerMessage::fromPayload({{"message", "hi"}}, now)->timestamp, now);
}

TEST(CameraViewerMessage, IdFromPayloadElseMadeFromTimeInitialAndText)
{
    const auto line = CameraViewerMessage::fromPayload({{"message", " hi there "}, {"name", "ann"}}, now);
    // The id joins the time in milliseconds, the upper-cased initial and the trimmed text, so the
    // spaces around the text don't produce a different id.
    EXPECT_EQ(line->id, "1700000000123-A-hi there");
    EXPECT_EQ(line->message, "hi there");
    // Same sender, same text, same millisecond: the same id.
    EXPECT_EQ(CameraViewerMessage::fromPayload({{"message", "hi there"}, {"name", "ann"}}, now)->id, line->id);
    // An id in the payload takes precedence over a made one and is trimmed as well.
    EXPECT_EQ(CameraViewerMessage::fromPayload({{"message", "x"}, {"id", " m-1 "}}, now)->id, "m-1");
}

} // namespace
} // namespace velmora
