/*
 * Converts a latency to milliseconds: 80000 gives 80, 999 stays 999.
 */
#include "bridge/srt_latency.h"

int srt_bridge_latency_ms(int value)
{
    if (value < 0) return 0;
    if (value > 999) return value / 1000;
    return value;
}
