/* The one latency unit rule shared by the caller and the listener bridges. */
#ifndef VELMORA_SRT_LATENCY_H
#define VELMORA_SRT_LATENCY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Latency values arrive in microseconds. A value of 999 or below cannot be a sensible
 * microsecond latency, so it is taken as milliseconds already (older callers passed ms).
 * Returns milliseconds; negative values give 0. */
int srt_bridge_latency_ms(int value);

#ifdef __cplusplus
}
#endif

#endif
