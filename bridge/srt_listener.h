/* The SRT listener bridge: one listening live-mode SRT socket, an accept thread and the
 * accepted callers, behind an opaque handle. Every message sent goes to every caller.
 *
 * All functions accept a NULL handle harmlessly. send, client_count, stats and port may
 * be called from any thread. Diagnostics go to standard error; errors also to the system
 * log, and their text is kept for srt_listener_last_error(). */
#ifndef VELMORA_SRT_LISTENER_H
#define VELMORA_SRT_LISTENER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct srt_listener srt_listener;

typedef struct BridgeSRTListenerStatsRaw {
    int32_t clientCount;
    int32_t avgRTTms;
    int64_t totalLossPkts;  /* since the previous stats call, summed over clients */
    int64_t totalBytesSent; /* since the previous stats call, summed over clients */
} BridgeSRTListenerStatsRaw;

/* A stopped listener for `port` (0: any free port). `latency` in microseconds by the
 * shared unit rule (srt_latency.h); below 1 means 80 ms; clamped to 20...8000 ms. */
srt_listener* srt_listener_create(int32_t port, int32_t latency);
/* Binds, listens and starts accepting: 1 (also when already running), 0 on failure. */
int32_t srt_listener_start(srt_listener* listener);
/* Sends one message to every client: how many took it; 0 for no data; -1 when not running. */
int32_t srt_listener_send(srt_listener* listener, const uint8_t* bytes, int32_t length);
int32_t srt_listener_client_count(srt_listener* listener);
void srt_listener_stats(srt_listener* listener, BridgeSRTListenerStatsRaw* stats);
/* The bound port, 0 before a start. */
int32_t srt_listener_port(srt_listener* listener);
/* Closes the listening socket and every client; joins the accept thread. Idempotent. */
void srt_listener_stop(srt_listener* listener);
/* Stops as srt_listener_stop() does, but leaves the clients connected now open and hands them
 * to the caller, who closes each (srt_close): a client may still be owed what it was sent.
 * Their sockets in *clients (malloc'd; free() it, NULL for none); how many. Idempotent. */
size_t srt_listener_stop_handing_over(srt_listener* listener, int32_t** clients);
void srt_listener_destroy(srt_listener* listener);
/* The text of the last failure of any listener, copied for the calling thread (valid
 * until this thread's next call). */
const char* srt_listener_last_error(void);
/* The accept thread's body. */
void srt_listener_accept_loop(srt_listener* listener);

#ifdef __cplusplus
}
#endif

#endif
