// Which texts are watch codes, and what a member's presence data resolves to: the path the
// camera announces, the old rule for cameras that do not, and the members that never resolve.
#include "Velmora/sessions/WatchCodeResolver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using nlohmann::json;

TEST(WatchCodeResolver, WatchCodes)
{
    for (const char* code : {"123456", " 123456\n", "\t000000 ", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"})
        EXPECT_TRUE(WatchCodeResolver::isWatchCode(code)) << code;
    for (const char* text : {"12345", "1234567", "12a456", "", "123 456", "1\xcc\x81" "23456"})
        EXPECT_FALSE(WatchCodeResolver::isWatchCode(text)) << text;
}

TEST(WatchCodeResolver, PresenceDataResolvesToThePublishedPath)
{
    using R = WatchCodeResolver::Resolution;
    const std::pair<json, std::optional<R>> cases[] = {
        {{{"room", "abc"}, {"streaming", true}}, R{"123456", "abc", "kivo-camera/abc/live", {}, {}}},
        {{{"room", " abc \n"}, {"deviceLabel", " Studio "}, {"orientation", "portrait"}},
         R{"123456", "abc", "kivo-camera/abc/live", "Studio", "portrait"}},
        // A camera in a shared session publishes another path and says so.
        {{{"room", "acme/cam-a"}, {"streaming", true}, {"streamPath", "kivo-camera/acme/cam-a/share-1"}},
         R{"123456", "acme/cam-a", "kivo-camera/acme/cam-a/share-1", {}, {}}},
        // An announced path that is not a path falls back to the old rule.
        {{{"room", "abc"}, {"streamPath", "x?streamid=publish:y"}}, R{"123456", "abc", "kivo-camera/abc/live", {}, {}}},
        {{{"room", "abc"}, {"streaming", 1}}, R{"123456", "abc", "kivo-camera/abc/live", {}, {}}},
        {{{"room", "abc"}, {"streaming", false}}, std::nullopt},
        {{{"room", "abc"}, {"streaming", 0}}, std::nullopt},
        {{{"room", "   "}, {"streaming", true}}, std::nullopt},
        {{{"room", 7}, {"streaming", true}}, std::nullopt},
        {{{"streaming", true}}, std::nullopt},
        {{{"room", "a b&streamid=x"}, {"streaming", true}}, std::nullopt},
        {json("not an object"), std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& [data, expected] : cases)
        EXPECT_EQ(WatchCodeResolver::resolutionFor("123456", data), expected) << data.dump();
}

TEST(WatchCodeResolver, StopWhenIdleIsHarmless)
{
    WatchCodeResolver resolver;
    resolver.stop();
    resolver.stop();
    resolver.start("12345"); // not a code: nothing starts
    EXPECT_FALSE(resolver.isWaiting());
    EXPECT_TRUE(resolver.code().empty());
}

} // namespace
} // namespace velmora
