// Feed discovery's pure rules: the list reply, the path normalisation and the ranking.
#include "Velmora/sessions/FeedDiscovery.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Feed = FeedDiscovery::Feed;

// Checks the steps between a server's JSON and the feeds offered for a typed query, with literal
// input and no network. Decoding gives either a list or a failure, normalising reduces the typed
// text to a bare path, and matching compares that path with the feed names. This helper reduces
// feeds to their names so that an expected order can be written as a plain list.
std::vector<std::string> names(const std::vector<Feed>& feeds)
{
    std::vector<std::string> n;
    for (const auto& f : feeds) n.push_back(f.name);
    return n;
}

TEST(FeedDiscovery, ListRepliesKeepReadyItemsInOrder)
{
    auto ok = FeedDiscovery::decodeList(
        R"({"pageCount":1,"itemCount":3,"items":[{"name":"b","ready":true,"tracks":["H264"],"extra":1},
            {"name":"a","ready":false,"tracks":[]},{"name":"c","ready":true,"tracks":["H265","Opus"]}]})");
    ASSERT_TRUE(std::holds_alternative<std::vector<Feed>>(ok));
    EXPECT_EQ(std::get<std::vector<Feed>>(ok), (std::vector<Feed>{{"b", {"H264"}}, {"c", {"H265", "Opus"}}}));
    auto empty = FeedDiscovery::decodeList(R"({"items":[]})");
    EXPECT_TRUE(std::get<std::vector<Feed>>(empty).empty());
    // One malformed item, such as a missing tracks field or a ready that is text, fails the whole
    // list, whereas an item that is merely not ready is left out.
    for (const char* bad : {R"({"items":[{"name":"a","ready":true}]})", R"({"items":[{"name":"a","ready":"yes","tracks":[]}]})",
                            R"({"items":{}})", R"({})", "not json"})
        EXPECT_TRUE(std::holds_alternative<FeedDiscovery::Failure>(FeedDiscovery::decodeList(bad))) << bad;
}

TEST(FeedDiscovery, NormalisedPaths)
{
    // The two prefixes come off once each, read: before publish:, so "read:publish:x" gives "x"
    // but "publish:read:x" keeps "read:x". For a URL only the percent-decoded path counts: a
    // stream named solely in the query gives an empty result.
    const std::pair<const char*, const char*> cases[] = {
        {"srt://host:8890?streamid=read:cam/one", ""},
        {"read:cam/one/", "cam/one"},
        {"https://host/live/cam/", "live/cam"},
        {"https://host/live%20x/cam?q=1#f", "live x/cam"},
        {"  /cam/\n", "cam"},
        {"read:publish:x", "x"},
        {"publish:read:x", "read:x"},
        {"///", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(FeedDiscovery::normalizedPath(text), expected) << text;
}

TEST(FeedDiscovery, MatchesRankByPlaceThenName)
{
    const std::vector<Feed> feeds{{"camera", {}}, {"a/cam/b", {}}, {"studio/cam", {}}, {"cam/hi", {}}, {"cam", {}}};
    // The order is exact name, then match at the start, at the end, and in the middle. Whole path
    // segments are compared, so "camera" does not match "cam".
    const std::vector<std::string> expected{"cam", "cam/hi", "studio/cam", "a/cam/b"};
    EXPECT_EQ(names(FeedDiscovery::matchingFeeds("cam", feeds)), expected);
    EXPECT_EQ(names(FeedDiscovery::matchingFeeds("/cam/", feeds)), expected);
    EXPECT_TRUE(FeedDiscovery::matchingFeeds("  ", feeds).empty());
    EXPECT_EQ(names(FeedDiscovery::matchingFeeds("cam", {{"studio/b/cam", {}}, {"studio/a/cam", {}}})),
              (std::vector<std::string>{"studio/a/cam", "studio/b/cam"}));
    // Same rank and name keep their input order.
    const std::vector<Feed> twins{{"x/cam", {"1"}}, {"x/cam", {"2"}}};
    // Compares whole feeds, because the names alone could not show that the twins had changed
    // places.
    EXPECT_EQ(FeedDiscovery::matchingFeeds("cam", twins), twins);
}

} // namespace
} // namespace velmora
