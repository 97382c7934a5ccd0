#include "Velmora/media/SRTPlayer.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(SRTPlayerReadStreamIDs, CandidatesInOrder)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* path;
        List expected;
    } cases[] = {
        {"room1", {"read:room1", "read:room1/live", "read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"/kivo-camera/room1/live/", {"read:kivo-camera/room1/live"}},
        {"room1/live", {"read:room1/live", "read:kivo-camera/room1/live"}},
        {"kivo-camera/room1", {"read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"\t room1\n", {"read:room1", "read:room1/live", "read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"\n/a/b/\t", {"read:a/b", "read:a/b/live", "read:kivo-camera/a/b", "read:kivo-camera/a/b/live"}},
        // Only the outer blanks go; inner ones are part of the path.
        {" a b ", {"read:a b", "read:a b/live", "read:kivo-camera/a b", "read:kivo-camera/a b/live"}},
        // "kivo-camera" alone is not under the prefix (no slash after it).
        {"kivo-camera", {"read:kivo-camera", "read:kivo-camera/live", "read:kivo-camera/kivo-camera",
                         "read:kivo-camera/kivo-camera/live"}},
        {"live", {"read:live", "read:live/live", "read:kivo-camera/live", "read:kivo-camera/live/live"}},
        {"", {}},
        {" / \t\n//", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SRTPlayer::readStreamIDs(c.path), c.expected) << '"' << c.path << '"';
}

} // namespace
} // namespace velmora
