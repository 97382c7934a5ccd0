// The one latency unit rule of both bridges: microseconds, with values of 999 or below taken
// as milliseconds already.
#include "bridge/srt_latency.h"

#include <gtest/gtest.h>

TEST(SRTLatency, MicrosecondsAboveNineHundredNinetyNineMillisecondsBelow)
{
    const struct {
        int input;
        int ms;
    } cases[] = {
        {200000, 200}, {80000, 80}, {999, 999}, {1000, 1}, {0, 0}, {120000, 120}, {9999, 9}, {1500000, 1500}, {-5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(srt_bridge_latency_ms(c.input), c.ms) << c.input;
}
