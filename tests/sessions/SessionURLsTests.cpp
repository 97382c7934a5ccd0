// Stream ids read out of SRT URLs, the share link's host check, and the character rule for
// paths and rooms handed over by the service or a peer.
#include "Velmora/sessions/SessionRecords.h"
#include "Velmora/sessions/SessionURLs.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(SessionURLs, StreamIDComesFromTheFirstNonEmptyStreamidItemOfTheFirstQuery)
{
    // A leading "publish:" is removed but "read:" stays, and "publish:" alone leaves nothing,
    // hence no id. Only the first "=" after the name separates, so "streamid=a=b" gives "a=b". In
    // "?x?streamid=y" the first query is "x", so the later item is not seen. The key is
    // case-sensitive.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"srt://h:8890?streamid=publish:cam/one&latency=200000", "cam/one"},
        {"srt://h:8890?latency=1&streamid=read:x", "read:x"},
        {"srt://h:8890?streamid=publish:", std::nullopt},
        {"srt://h:8890", std::nullopt},
        {"srt://h:8890?streamId=x", std::nullopt},
        {"srt://h?streamid=a=b", "a=b"},
        {"srt://h?=streamid=x", "x"},
        {"srt://h?x?streamid=y", std::nullopt},
        {"srt://h?streamid=&streamid=second", "second"},
        {"srt://h??streamid=z", "z"}, // empty pieces between "?" are dropped
        {"srt://h?streamid=live%2Fa", "live%2Fa"}, // no percent-decoding
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(streamIDFromSRTURL(url), expected) << url;
}

// The record's own streamId wins over the one in srtUrl, and an empty streamId counts as absent.
// In the third row the URL yields "a/b/", whose last non-empty piece is "b"; "///" has no such
// piece and gives no name.
TEST(SessionURLs, StreamNameIsTheLastPieceOfTheStreamID)
{
    // Shared by all rows, which is sound because both fields are overwritten before each check.
    RedeemedDeviceRecord record;
    const std::tuple<std::optional<std::string>, std::string, std::optional<std::string>> cases[] = {
        {"live/abc/cam1", "srt://h?streamid=publish:other/x", "cam1"},
        {"cam1", "", "cam1"},
        {"", "srt://h?streamid=publish:a/b/", "b"},
        {std::nullopt, "srt://h?streamid=publish:///", std::nullopt},
        {std::nullopt, "srt://h", std::nullopt},
    };
    for (const auto& [streamId, srtUrl, expected] : cases) {
        record.endpoints.streamId = streamId;
        record.endpoints.srtUrl = srtUrl;
        EXPECT_EQ(record.streamName(), expected) << streamId.value_or("nil") << " " << srtUrl;
    }
}

TEST(SessionURLs, ShareLinksMustBeHTTPSOnTheWebHost)
{
    const std::string base = "https://web.example.com";
    EXPECT_TRUE(hasSameHTTPSHost("https://web.example.com/s/123456", base));
    EXPECT_TRUE(hasSameHTTPSHost("https://web.example.com:8443/s", base)); // ports are not compared
    EXPECT_FALSE(hasSameHTTPSHost("http://web.example.com/s/123456", base));
    EXPECT_FALSE(hasSameHTTPSHost("https://evil.example.com/s/123456", base));
    // The whole host must match; beginning with the right name is not enough.
    EXPECT_FALSE(hasSameHTTPSHost("https://web.example.com.evil.net/s", base));
    EXPECT_FALSE(hasSameHTTPSHost("ftp://web.example.com/", base));
}

TEST(SessionURLs, OnlyPathCharactersPassIntoStreamIDsAndURLs)
{
    // Dots are fine inside a piece, as in "live_1.x~y"; below, a piece that is just "." or ".." is
    // refused.
    for (const char* good : {"kivo-camera/acme/cam-a/live", "a", "live_1.x~y", "A/B/C"})
        EXPECT_TRUE(isSafeStreamPath(good)) << good;
    // Besides empty pieces, this refuses characters that would change the meaning of a URL or
    // stream id: "a&streamid=x", for instance, would add a second query item.
    for (const char* bad : {"", "/lead", "trail/", "a//b", "a/../b", "..", ".", "a b", "a?b", "a&streamid=x", "a:b",
                            "a%2Fb", "a#b", "a\nb", "caf\xc3\xa9", "a\\b"})
        EXPECT_FALSE(isSafeStreamPath(bad)) << bad;
}

TEST(SessionURLs, SixASCIIDigitsOnly)
{
    // The leading zero counts as a digit, so codes must stay text; as a number this one would
    // shrink to 12345.
    EXPECT_TRUE(isSixASCIIDigits("012345"));
    for (const char* bad : {"12345", "1234567", "12345a", " 12345", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94"})
        EXPECT_FALSE(isSixASCIIDigits(bad)) << bad;
}

} // namespace
} // namespace velmora
