#include "Velmora/avfeed/AudioStreamClock.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The offset is the median of the last second's notes: a few packets whose level was read
// early (their writer still had frames on the way) or between two reader cycles do not move it.
TEST(AudioStreamClock, TheOffsetIsTheMedianOfTheLastSecond)
{
    AudioStreamClock clock;
    EXPECT_EQ(clock.offset(100.0), std::nullopt) << "nothing noted yet";
    // Packets of 20 ms: stream time s leaves at host 100 + s, two of them read 40 ms early.
    for (int i = 0; i < 10; ++i) {
        const double stream = i * 0.02;
        const double early = (i == 3 || i == 7) ? 0.04 : 0.0;
        clock.note(stream, 100.0 + stream - early, 100.0 + stream);
    }
    ASSERT_TRUE(clock.offset(100.2));
    EXPECT_DOUBLE_EQ(*clock.offset(100.2), 100.0);
}

TEST(AudioStreamClock, OldNotesAgeOutAndSilenceLeavesNoOffset)
{
    struct Case {
        const char* name;
        double askedAt;
        std::optional<double> offset;
    };
    AudioStreamClock clock;
    clock.note(0.0, 50.0, 10.0);  // offset 50, noted at 10
    clock.note(1.0, 52.0, 10.9);  // offset 51
    clock.note(2.0, 53.0, 11.05); // offset 51; the first note is now more than a second old
    const Case cases[] = {
        {"within the window", 11.1, 51.0},
        {"under half a second after the last note", 11.5, 51.0},
        {"silence since", 11.6, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clock.offset(c.askedAt), c.offset) << c.name;
    clock.reset();
    EXPECT_EQ(clock.offset(11.1), std::nullopt) << "after a reset";
}

// A stream that jumps (a new program) starts afresh instead of mixing two timelines.
TEST(AudioStreamClock, AJumpOfTheStreamStartsAfresh)
{
    AudioStreamClock clock;
    for (int i = 0; i < 5; ++i) clock.note(i * 0.02, 20.0 + i * 0.02, 20.0 + i * 0.02);
    clock.note(500.0, 20.1, 20.1); // the stream's clock jumped by 500 s
    EXPECT_DOUBLE_EQ(*clock.offset(20.1), 20.1 - 500.0);
}

} // namespace
} // namespace velmora
