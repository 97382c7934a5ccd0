/*
 * Calls an SRT peer and moves messages over the resulting socket. Connecting starts the library,
 * resolves the host and tries its IPv4 and IPv6 addresses in turn, each on a new socket whose
 * non-blocking connect is watched in short slices so that it can be cancelled. The first socket to
 * connect is returned as a plain number, which is all the state there is: the caller passes it to
 * the send, receive, backlog and statistics calls and finally closes it.
 */
#include "bridge/srt_wrapper.h"

#include "bridge/srt_latency.h"
#include "bridge/srt_startup.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>

#include <srt/access_control.h>
#include <srt/srt.h>

/* How long one wait for the connect's outcome lasts before the cancel question is asked. */
enum { CONNECT_POLL_MS = 20, BROKEN_SETTLE_MS = 500, CONNECT_GRACE_MS = 1000 };

/* Unaffected by changes to the wall clock, which would otherwise shorten or stretch the connect
   deadline. */
static int64_t monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int set_int_option(SRTSOCKET s, SRT_SOCKOPT option, int value)
{
    if (srt_setsockopt(s, 0, option, &value, sizeof value) == SRT_ERROR) {
        fprintf(stderr, "SRT setsockopt failed: %d (%s)\n", srt_getlasterror(NULL), srt_getlasterror_str());
        return -1;
    }
    return 0;
}

/* Must run before the connect, since the handshake carries the latency and the stream id. The
   transport type comes first because it resets other options to its defaults. On failure the
   socket stays open for the caller to close. */
static int configure(SRTSOCKET s, int latencyMs, const char* streamid, int isSender)
{
    /* The connect itself waits in connect_and_wait() so that it can be abandoned;
     * receive blocking is switched on once connected. */
    const struct {
        SRT_SOCKOPT option;
        int value;
    } options[] = {
        {SRTO_TRANSTYPE, SRTT_LIVE},  {SRTO_TSBPDMODE, 1},        {SRTO_TLPKTDROP, 1},
        {SRTO_NAKREPORT, 1},          {SRTO_PAYLOADSIZE, 1316},   {SRTO_SNDBUF, 4194304},
        {SRTO_RCVBUF, 4194304},       {SRTO_MESSAGEAPI, 1},       {SRTO_SENDER, isSender ? 1 : 0},
        {SRTO_RCVSYN, 0},             {SRTO_LATENCY, latencyMs},  {SRTO_RCVLATENCY, latencyMs},
        {SRTO_PEERLATENCY, latencyMs},
    };
    for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
        if (set_int_option(s, options[i].option, options[i].value) != 0) return -1;
    }
    /* A null id leaves the option unset. The length excludes the terminator, and libsrt refuses
       more than 512 bytes. */
    if (streamid != NULL) {
        if (srt_setsockopt(s, 0, SRTO_STREAMID, streamid, (int)strlen(streamid)) == SRT_ERROR) {
            fprintf(stderr, "SRT setsockopt SRTO_STREAMID failed: %d (%s)\n", srt_getlasterror(NULL),
                    srt_getlasterror_str());
            return -1;
        }
    }
    return 0;
}

/* Starts a non-blocking connect and waits for its outcome in short slices, asking
 * `cancelled` between them. 0 when connected, SRT_WRAPPER_STREAM_BUSY when the peer refused
 * the stream id as taken, -1 otherwise (reason on standard error). */
static int connect_and_wait(SRTSOCKET s, const struct sockaddr* address, int length, srt_wrapper_cancel_fn cancelled,
                            void* context)
{
    /* Receive blocking is off, so this returns at once and an error means that the attempt could
       not even begin. */
    if (srt_connect(s, address, length) == SRT_ERROR) {
        fprintf(stderr, "SRT connect failed: %d (%s)\n", srt_getlasterror(NULL), srt_getlasterror_str());
        return -1;
    }
    const int eid = srt_epoll_create();
    if (eid < 0) {
        fprintf(stderr, "SRT connect failed: %d (%s)\n", srt_getlasterror(NULL), srt_getlasterror_str());
        return -1;
    }
    /* A socket that connects becomes writable; one that fails raises the error event. */
    int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    srt_epoll_add_usock(eid, s, &events);
    /* Bounds in case the library signals nothing: its own connect timeout plus a grace, and
     * a "broken" state that does not turn into "connected" within BROKEN_SETTLE_MS. */
    int timeoutMs = 3000;
    int optionLength = sizeof timeoutMs;
    /* If the option cannot be read, 3000 stands, which puts the deadline 4000 ms from now. */
    srt_getsockflag(s, SRTO_CONNTIMEO, &timeoutMs, &optionLength);
    const int64_t deadline = monotonic_ms() + timeoutMs + CONNECT_GRACE_MS;
    int64_t brokenSince = -1;
    int result = -1;
    for (;;) {
        if (cancelled != NULL && cancelled(context)) {
            fprintf(stderr, "SRT connect cancelled\n");
            break;
        }
        SRT_EPOLL_EVENT ready[1];
        const int n = srt_epoll_uwait(eid, ready, 1, CONNECT_POLL_MS);
        /* Only the epoll event settles the outcome: while the handshake completes, the
         * state can read "broken" for a moment before it reads "connected". */
        const SRT_SOCKSTATUS state = srt_getsockstate(s);
        const int64_t now = monotonic_ms();
        /* Marks the start of an unbroken run of "broken" readings; any other state clears it.
           Broken at 100 ms and connected at 300 carries on, while broken from 100 to 600 gives up. */
        if (state == SRTS_BROKEN && brokenSince < 0) brokenSince = now;
        if (state != SRTS_BROKEN) brokenSince = -1;
        const int settledBroken = brokenSince >= 0 && now - brokenSince >= BROKEN_SETTLE_MS;
        /* States from SRTS_CLOSING upwards cannot turn into connected. Whatever ends the wait, the
           state decides the result, so a socket found connected at the deadline still counts. */
        if (n > 0 || state >= SRTS_CLOSING || settledBroken || now >= deadline) {
            if (state == SRTS_CONNECTED) {
                result = 0;
            } else {
                const int reason = srt_getrejectreason(s);
                /* The code serves only the log line: a timeout reads as no server, any other
                   reason as a refusal. */
                const int code = reason == SRT_REJ_TIMEOUT ? SRT_ENOSERVER : SRT_ECONNREJ;
                fprintf(stderr, "SRT connect failed: %d (%s)\n", code, srt_rejectreason_str(reason));
                if (reason == SRT_REJX_CONFLICT) result = SRT_WRAPPER_STREAM_BUSY;
            }
            break;
        }
    }
    srt_epoll_release(eid);
    /* Later reads should wait for data, so blocking is restored. If that fails the connect counts
       as failed, and the caller closes the socket. */
    if (result == 0 && set_int_option(s, SRTO_RCVSYN, 1) != 0) result = -1;
    return result;
}

int srt_wrapper_connect_cancellable(const char* host, int port, int latency, const char* streamid, int isSender,
                                    srt_wrapper_cancel_fn cancelled, void* context)
{
    srt_bridge_startup();

    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    /* SRT runs over UDP; naming the socket type also keeps getaddrinfo from listing an address
       once per type. */
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* list = NULL;
    const int gai = getaddrinfo(host, service, &hints, &list);
    if (gai != 0) {
        fprintf(stderr, "SRT getaddrinfo failed: %s\n", gai_strerror(gai));
        return -1;
    }
    if (list == NULL) {
        fprintf(stderr, "SRT getaddrinfo failed: %s\n", "no results");
        return -1;
    }

    const int latencyMs = srt_bridge_latency_ms(latency);
    fprintf(stderr, "SRT latency: %d ms (from %d input)\n", latencyMs, latency);

    int busy = 0;
    for (struct addrinfo* ai = list; ai != NULL; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        /* srt_socket(family, ...) is deprecated; the library takes the family from the
         * address at connect. */
        const SRTSOCKET s = srt_create_socket();
        /* A failure with one address only moves on to the next. */
        if (s == SRT_INVALID_SOCK) continue;
        if (configure(s, latencyMs, streamid, isSender) != 0) {
            srt_close(s);
            continue;
        }
        char numericHost[NI_MAXHOST];
        char numericPort[NI_MAXSERV];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, numericHost, sizeof numericHost, numericPort, sizeof numericPort,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            fprintf(stderr, "SRT connecting to %s:%s\n", numericHost, numericPort);
        }
        const int outcome = connect_and_wait(s, ai->ai_addr, (int)ai->ai_addrlen, cancelled, context);
        if (outcome == 0) {
            freeaddrinfo(list);
            return s;
        }
        /* Remembered while the remaining addresses are tried: a later success wins, otherwise busy
           is reported instead of -1. */
        if (outcome == SRT_WRAPPER_STREAM_BUSY) busy = 1;
        srt_close(s);
        /* Asked again because a cancelled attempt and a failed one both return -1. Cancelling
           skips the remaining addresses and hides an earlier busy answer. */
        if (cancelled != NULL && cancelled(context)) {
            busy = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return busy ? SRT_WRAPPER_STREAM_BUSY : -1;
}

/* Without a cancel function each attempt runs until it connects, fails or reaches its deadline. */
int srt_wrapper_connect(const char* host, int port, int latency, const char* streamid, int isSender)
{
    return srt_wrapper_connect_cancellable(host, port, latency, streamid, isSender, NULL, NULL);
}

int srt_wrapper_connect_sender(const char* host, int port, int latency, const char* streamid)
{
    return srt_wrapper_connect(host, port, latency, streamid, 1);
}

int srt_wrapper_connect_receiver(const char* host, int port, int latency, const char* streamid)
{
    return srt_wrapper_connect(host, port, latency, streamid, 0);
}

int srt_wrapper_send(int socket, const void* bytes, int length)
{
    if (socket < 0) return -1;
    /* Sends the bytes as one message. Send blocking keeps its default, so this can wait while the
       send buffer is full. */
    const int sent = srt_sendmsg2(socket, (const char*)bytes, length, NULL);
    return sent == SRT_ERROR ? -1 : sent;
}

int srt_wrapper_recv(int socket, void* buffer, int capacity)
{
    if (socket < 0 || buffer == NULL || capacity < 1) return -1;
    const int n = srt_recvmsg2(socket, (char*)buffer, capacity, NULL);
    if (n != SRT_ERROR) return n;
    /* 0 tells the caller that no message is ready and it may try again; -1 is a real failure. */
    return srt_getlasterror(NULL) == SRT_EASYNCRCV ? 0 : -1;
}

int srt_wrapper_get_backlog(int socket, int* unacknowledged, int* peerLatencyMs)
{
    if (socket < 0 || unacknowledged == NULL || peerLatencyMs == NULL) return -1;
    /* Only a connected socket has a latency agreed with the peer. */
    if (srt_getsockstate(socket) != SRTS_CONNECTED) return -1;
    size_t blocks = 0;
    size_t bytes = 0;
    int latency = 0;
    int length = sizeof latency;
    /* Both values are read before either output is written, so the outputs stay untouched on
       failure. The block count covers packets the peer has not acknowledged. */
    if (srt_getsndbuffer(socket, &blocks, &bytes) == SRT_ERROR ||
        srt_getsockflag(socket, SRTO_PEERLATENCY, &latency, &length) == SRT_ERROR)
        return -1;
    *unacknowledged = (int)blocks;
    *peerLatencyMs = latency;
    return 0;
}

void srt_wrapper_close(int socket)
{
    /* Negative values are ignored, so the result of a failed connect can be passed in. */
    if (socket >= 0) srt_close(socket);
}

int srt_wrapper_get_stats(int socket, srt_wrapper_stats* stats)
{
    if (socket < 0 || stats == NULL) return -1;
    SRT_TRACEBSTATS perf;
    /* The 1 resets the interval counters: loss, retransmissions, drops, bytes and packets cover
       the time since the previous call, while the round trip and buffered time are current values. */
    if (srt_bstats(socket, &perf, 1) == SRT_ERROR) return -1;
    stats->rtt = (int32_t)perf.msRTT;
    stats->packetLoss = perf.pktSndLoss;
    stats->retransmissions = perf.pktRetrans;
    stats->bytesSent = (int64_t)perf.byteSent;
    stats->packetsSent = (int32_t)perf.pktSent;
    stats->dropped = perf.pktSndDrop;
    stats->bufferedMilliseconds = perf.msSndBuf;
    return 0;
}

/* libsrt keeps this per thread, so ask on the thread whose call failed, before it makes another
   SRT call. */
int srt_wrapper_last_error(void)
{
    return srt_getlasterror(NULL);
}

const char* srt_wrapper_last_error_str(void)
{
    return srt_getlasterror_str();
}
