/* The SRT caller bridge: live-mode SRT caller sockets (sender or receiver) over libsrt.
 *
 * The only code that calls libsrt for caller sockets; SRTSender and SRTReceiver use it.
 * Diagnostics go to standard error. No state is kept between calls. The last-error calls
 * read libsrt's per-thread error: call them on the thread whose call failed. */
#ifndef VELMORA_SRT_WRAPPER_H
#define VELMORA_SRT_WRAPPER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Per-interval statistics (read with the clear flag: counts since the previous call). */
typedef struct srt_wrapper_stats {
    int32_t rtt;                  /* ms, truncated */
    int32_t packetLoss;           /* packets reported lost on the sending side */
    int32_t retransmissions;      /* packets retransmitted */
    int64_t bytesSent;            /* retransmissions included */
    int32_t packetsSent;          /* retransmissions included (low 32 bits) */
    int32_t dropped;              /* packets dropped as too late to send */
    int32_t bufferedMilliseconds; /* span of unacknowledged data in the send buffer */
} srt_wrapper_stats;

/* Asked about every few tens of milliseconds while a connect waits for the peer; a
 * non-zero answer abandons the connect (the result is then -1). */
typedef int (*srt_wrapper_cancel_fn)(void* context);

/* A connect's result when the peer refused the stream id as held by another connection
 * (SRT_REJX_CONFLICT: a media server's path that has its publisher already). */
#define SRT_WRAPPER_STREAM_BUSY (-2)

/* Connects a live-mode caller socket. `latency` in microseconds (see srt_latency.h);
 * `streamid` may be NULL (no stream id set). Returns the socket handle, or
 * SRT_WRAPPER_STREAM_BUSY, or -1 for any other failure. Blocks until the peer answers or
 * the library's connect timeout expires. */
int srt_wrapper_connect(const char* host, int port, int latency, const char* streamid, int isSender);
/* The same, abandoned as soon as `cancelled(context)` answers non-zero (NULL: never). */
int srt_wrapper_connect_cancellable(const char* host, int port, int latency, const char* streamid, int isSender,
                                    srt_wrapper_cancel_fn cancelled, void* context);
int srt_wrapper_connect_sender(const char* host, int port, int latency, const char* streamid);
int srt_wrapper_connect_receiver(const char* host, int port, int latency, const char* streamid);

/* Sends one message; -1 for a negative socket or a failure, else the bytes sent. */
int srt_wrapper_send(int socket, const void* bytes, int length);
/* Receives one message: its length; 0 when no data is available yet; -1 on error. */
int srt_wrapper_recv(int socket, void* buffer, int capacity);
/* What a connected socket's peer has yet to hand on: the packets it has not acknowledged, and
 * the delay in ms (agreed at connect) for which it holds each packet before handing it to its
 * reader. 0, or -1 once the connection is gone (outputs untouched). */
int srt_wrapper_get_backlog(int socket, int* unacknowledged, int* peerLatencyMs);
/* Closes a socket; a negative handle is ignored. */
void srt_wrapper_close(int socket);
/* Fills `stats` with the interval counts: 0, or -1 (record untouched). */
int srt_wrapper_get_stats(int socket, srt_wrapper_stats* stats);

int srt_wrapper_last_error(void);
const char* srt_wrapper_last_error_str(void);

#ifdef __cplusplus
}
#endif

#endif
