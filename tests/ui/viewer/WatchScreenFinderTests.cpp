// The feed finder: codes start a code watch, other text a feed search whose outcome plays,
// lists, or notes; only the latest search's answer applies; the code watch follows its camera.

#include "tests/ui/viewer/WatchScreenFixture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::WatchScreenFixture;
using Feeds = std::vector<FeedDiscovery::Feed>;

TEST(WatchScreenFinder, SixDigitsWatchTheCodeOtherTextSearches)
{
    struct Row {
        std::string typed;
        bool code;
    };
    // Five and seven digits sit on either side of the six-digit rule; the padded row shows that
    // trimming happens before the digits are counted.
    for (const Row& row : std::vector<Row>{{"  123456 \n", true}, {"12345", false}, {"1234567", false}, {"lakeside", false}}) {
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        m.setQuery(row.typed);
        m.submitQuery();
        // The trimmed text is stored for codes and names alike.
        EXPECT_EQ(f.defaults.stringForKey("kivo_watch_path"), trimmedText(row.typed));
        EXPECT_EQ(m.state().waitingForCode, row.code) << row.typed;
        EXPECT_EQ(f.feedRequests.size(), row.code ? 0u : 1u) << row.typed;
        // A search stays resolving here because nothing invokes its captured callback.
        EXPECT_EQ(m.state().resolving, !row.code);
        if (row.code) {
            EXPECT_EQ(m.state().waitingCode, "123456");
            EXPECT_EQ(f.codeWatch->calls, std::vector<std::string>{"start 123456"});
        }
    }
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.setQuery(" \n\t ");
    EXPECT_FALSE(m.canSubmitQuery());
    m.submitQuery();
    EXPECT_TRUE(f.feedRequests.empty());
}

TEST(WatchScreenFinder, WhatASearchAnswerDoes)
{
    // Two feeds end in cam2, so that query is ambiguous and must list both, sorted by name rather
    // than in this order.
    const Feeds live = {{"studio", {"H264"}}, {"studio/cam1", {"H264", "Opus"}}, {"studio/cam2", {}}, {"harbor/cam2", {}}};
    struct Row {
        std::string typed;
        std::optional<Feeds> answer; // none: the list could not be had
        std::optional<std::string> played;
        std::optional<std::string> note;
        std::vector<std::string> listed;
    };
    // "studio" names a feed exactly, yet feeds below it match too, so it lists instead of playing.
    // Without a match, only text containing a slash is tried directly, after losing a read:
    // prefix, a trailing slash or a URL's scheme and host. The no-match note quotes the text as
    // typed, the unreachable-list note the cleaned path.
    for (const Row& row : std::vector<Row>{
             {"studio", live, std::nullopt, std::nullopt, {"studio", "studio/cam1", "studio/cam2"}},
             {"harbor/cam2", live, "harbor/cam2", std::nullopt, {}},
             {"cam2", live, std::nullopt, std::nullopt, {"harbor/cam2", "studio/cam2"}},
             {"lakeside", live, std::nullopt, "No live feed found under \"lakeside\".", {}},
             {"lake/side", live, "lake/side", "No live feed matched \"lake/side\". Trying it directly\xE2\x80\xA6", {}},
             {"read:studio/cam/", Feeds{}, "studio/cam", "No live feed matched \"read:studio/cam/\". Trying it directly\xE2\x80\xA6", {}},
             {"https://media.example/studio/cam", std::nullopt, "studio/cam",
              "Couldn't reach the feed list. Trying \"studio/cam\" directly\xE2\x80\xA6", {}},
             // Nothing left of the text to try: the note quotes an empty path and nothing plays.
             {"read:", std::nullopt, std::nullopt, "Couldn't reach the feed list. Trying \"\" directly\xE2\x80\xA6", {}},
         }) {
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        m.setQuery(row.typed);
        m.submitQuery();
        ASSERT_EQ(f.feedRequests.size(), 1u);
        if (row.answer)
            f.feedRequests[0](*row.answer);
        else
            f.feedRequests[0](FeedDiscovery::Failure{FeedDiscovery::Failure::Kind::transport, "refused"});
        EXPECT_FALSE(m.state().resolving);
        EXPECT_EQ(m.state().note, row.note) << row.typed;
        // With no player made this compares as nullopt, so a row without a played path also proves
        // that nothing started.
        EXPECT_EQ(f.players.empty() ? std::nullopt : std::optional(m.state().activePath), row.played) << row.typed;
        std::vector<std::string> listed;
        for (const auto& feed : m.state().matches) listed.push_back(feed.name);
        EXPECT_EQ(listed, row.listed) << row.typed;
    }
}

TEST(WatchScreenFinder, OnlyTheLatestSearchsAnswerApplies)
{
    // Each query below matches exactly one feed, so a stale answer, if applied, would start a
    // second player.
    const Feeds live = {{"studio/cam1", {}}, {"harbor/cam2", {}}};
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.setQuery("cam1");
    m.submitQuery();
    m.setQuery("cam2");
    m.submitQuery();
    ASSERT_EQ(f.feedRequests.size(), 2u);
    f.feedRequests[1](live);
    ASSERT_EQ(f.players.size(), 1u);
    EXPECT_EQ(m.state().activePath, "harbor/cam2");
    f.feedRequests[0](live); // the older query answers last
    EXPECT_EQ(f.players.size(), 1u);
    EXPECT_EQ(m.state().activePath, "harbor/cam2");

    // A code typed after a name: the name's late answer must not start playback either.
    m.leaveViewing();
    m.setQuery("cam1");
    m.submitQuery();
    m.setQuery("654321");
    m.submitQuery();
    // Index 2 is the cam1 search: the code submitted after it added no feed request.
    f.feedRequests[2](live);
    EXPECT_EQ(f.players.size(), 1u);
    EXPECT_TRUE(m.state().waitingForCode);
    EXPECT_FALSE(m.state().resolving);
}

TEST(WatchScreenFinder, TheCodeWatchPlaysWaitsAgainWhenTheCameraLeavesAndCancels)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    m.handleAppear();
    m.setQuery("123456");
    m.submitQuery();
    f.codeWatch->onResolved("kivo-camera/desk/live");
    EXPECT_FALSE(m.state().waitingForCode);
    ASSERT_EQ(f.players.size(), 1u);
    // The chat room is the middle segment of the resolved path.
    EXPECT_EQ(f.chat->room(), "desk");
    EXPECT_EQ(f.voice->shareCode, std::optional<std::string>("123456"));
    // Gives the camera's departure a toast to clear.
    m.showViewerToast({.id = "t1", .senderName = "A", .senderInitial = "A", .message = "hi"});

    f.codeWatch->onOffline();
    EXPECT_EQ(f.player(), nullptr);
    EXPECT_TRUE(m.state().waitingForCode);
    EXPECT_EQ(m.state().waitingCode, "123456");
    EXPECT_TRUE(m.state().viewerToasts.empty());
    EXPECT_TRUE(f.network.last().closed);
    EXPECT_EQ(f.immersive.back(), false);

    // A name searched meanwhile leaves the wait and its watch running: the code still plays.
    m.setQuery("lakeside");
    m.submitQuery();
    f.feedRequests.back()(Feeds{});
    EXPECT_TRUE(m.state().waitingForCode);
    // The single call is still the original start, so going offline did not restart the watch
    // either.
    EXPECT_EQ(f.codeWatch->calls.size(), 1u) << "the watch was neither stopped nor restarted";
    f.codeWatch->onResolved("kivo-camera/desk/live");
    EXPECT_EQ(f.players.size(), 2u) << "the same code plays again";
    // Cancelling while the code is playing, not waiting, must still stop the watch and forget the
    // code.
    m.cancelCodeWatch();
    EXPECT_EQ(f.codeWatch->calls.back(), "stop");
    EXPECT_FALSE(m.state().waitingForCode);
    EXPECT_EQ(m.state().waitingCode, "");
}

} // namespace
} // namespace velmora
