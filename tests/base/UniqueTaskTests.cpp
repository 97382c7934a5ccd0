#include "base/UniqueTask.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>

namespace velmora {
namespace {

// Counts the live copies of a capture, so a lost or doubled destruction shows.
struct Counted {
    int* live;
    explicit Counted(int* counter) : live(counter) { ++*live; }
    Counted(const Counted& other) : live(other.live) { ++*live; }
    Counted(Counted&& other) noexcept : live(other.live) { ++*live; }
    ~Counted() { --*live; }
};

// Small captures (kept inline) and large ones (kept on the heap) survive moves between tasks,
// run once where they end up, and are destroyed exactly once.
TEST(UniqueTask, MovesRunAndReleaseInlineAndHeapCaptures)
{
    int live = 0;
    int ran = 0;
    {
        UniqueTask small([&ran, c = Counted(&live)] { ran += 1; });
        std::array<char, 2 * UniqueTask::inlineSize> padding{};
        padding[0] = 10;
        UniqueTask large([&ran, padding, c = Counted(&live)] { ran += padding[0]; });
        EXPECT_EQ(live, 2);

        UniqueTask movedSmall(std::move(small));
        UniqueTask movedLarge;
        movedLarge = std::move(large);
        EXPECT_FALSE(small);
        EXPECT_FALSE(large);
        EXPECT_EQ(live, 2);

        movedSmall();
        movedLarge();
        EXPECT_EQ(ran, 11);

        movedSmall = std::move(movedLarge); // the small capture goes now, the large one moves over
        EXPECT_EQ(live, 1);
        movedSmall();
        EXPECT_EQ(ran, 21);
    }
    EXPECT_EQ(live, 0);
}

// Move-only captures are accepted, and a std::function is carried as any other callable.
TEST(UniqueTask, TakesMoveOnlyCapturesAndFunctions)
{
    auto value = std::make_unique<int>(5);
    int seen = 0;
    UniqueTask owning([&seen, value = std::move(value)] { seen = *value; });
    owning();
    EXPECT_EQ(seen, 5);

    std::function<void()> function = [&seen] { seen = 7; };
    UniqueTask wrapped(function);
    wrapped();
    EXPECT_EQ(seen, 7);

    owning.reset();
    EXPECT_FALSE(owning);
}

} // namespace
} // namespace velmora
