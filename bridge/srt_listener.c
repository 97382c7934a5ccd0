/*
 * Fans live SRT messages out to the callers connected to one port. Starting a listener sets up and
 * binds its socket, then runs a thread that accepts callers into a growing array; sending walks
 * that array under the mutex and drops callers whose connection is gone. Stopping clears the
 * running flag, closes the listening socket so that the blocked accept returns, joins the thread
 * and takes the array away, to be closed or handed over. The flag is atomic because the accept
 * thread and senders read it without the mutex.
 */
#include "bridge/srt_listener.h"

#include "bridge/srt_latency.h"
#include "bridge/srt_startup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <srt/srt.h>

/* The default is in microseconds and still passes through the unit rule; the two limits are in
   milliseconds and apply after it. */
enum { ERROR_TEXT_SIZE = 512, DEFAULT_LATENCY_US = 80000, MIN_LATENCY_MS = 20, MAX_LATENCY_MS = 8000 };

struct srt_listener {
    int32_t socket;
    int32_t requestedPort;
    /* Differs from requestedPort when that is 0. It keeps its value after a stop. */
    int32_t boundPort;
    int32_t latencyMs;
    /* Set before the accept thread starts and cleared by whichever stop call gets there first. */
    atomic_bool running;
    pthread_t acceptThread;
    pthread_mutex_t mutex; /* guards clients, clientCount and clientCapacity */
    int32_t* clients;
    size_t clientCount;
    size_t clientCapacity;
};

/* The last error of any listener. Listeners on several threads fail independently, so
 * the text is written and copied out only under its lock. */
static pthread_mutex_t errorMutex = PTHREAD_MUTEX_INITIALIZER;
static char errorText[ERROR_TEXT_SIZE];
/* One per thread, so a returned text is not overwritten when a listener fails on another thread. */
static _Thread_local char errorSnapshot[ERROR_TEXT_SIZE];

__attribute__((format(printf, 1, 2))) static void set_error(const char* format, ...)
{
    char text[ERROR_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    /* Formatted before the lock is taken, which keeps the locked part to one copy. Texts over 511
       characters are cut. */
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pthread_mutex_lock(&errorMutex);
    memcpy(errorText, text, sizeof text);
    pthread_mutex_unlock(&errorMutex);
    fprintf(stderr, "[SRTListener] error: %s\n", text);
    /* Under systemd standard error already reaches the journal. */
    if (getenv("JOURNAL_STREAM") == NULL && access("/dev/log", W_OK) == 0)
        syslog(LOG_NOTICE, "[SRTListener] error: %s", text);
}

const char* srt_listener_last_error(void)
{
    pthread_mutex_lock(&errorMutex);
    memcpy(errorSnapshot, errorText, sizeof errorSnapshot);
    pthread_mutex_unlock(&errorMutex);
    return errorSnapshot;
}

srt_listener* srt_listener_create(int32_t port, int32_t latency)
{
    srt_bridge_startup();
    /* Zeroed memory matters: with a null array and zero capacity, the first realloc in the accept
       loop acts as malloc. */
    srt_listener* listener = calloc(1, sizeof *listener);
    if (listener == NULL) return NULL;
    /* Examples: 0 becomes 80000 and so 80 ms; 10 is taken as 10 ms and raised to 20; 9000000
       becomes 9000 ms and is lowered to 8000. */
    int ms = srt_bridge_latency_ms(latency < 1 ? DEFAULT_LATENCY_US : latency);
    if (ms < MIN_LATENCY_MS) ms = MIN_LATENCY_MS;
    if (ms > MAX_LATENCY_MS) ms = MAX_LATENCY_MS;
    listener->socket = -1;
    listener->requestedPort = port;
    listener->latencyMs = ms;
    atomic_init(&listener->running, false);
    pthread_mutex_init(&listener->mutex, NULL);
    return listener;
}

static void* accept_thread_main(void* listener)
{
    srt_listener_accept_loop(listener);
    return NULL;
}

/* Each failure path closes the new socket and leaves the listener stopped, so a start can be tried
   again. The running check and the later store are separate steps: call start and stop from one
   thread at a time. */
int32_t srt_listener_start(srt_listener* listener)
{
    if (listener == NULL) {
        set_error("null handle");
        return 0;
    }
    if (atomic_load(&listener->running)) return 1;
    const SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
        set_error("create_socket: %s", srt_getlasterror_str());
        return 0;
    }
    /* Set before the bind and inherited by accepted sockets, so clients need no setup of their
       own. The transport type comes first because setting it resets other options to that mode's
       defaults. */
    const struct {
        SRT_SOCKOPT option;
        int32_t value;
    } options[] = {
        {SRTO_TRANSTYPE, SRTT_LIVE},
        {SRTO_TSBPDMODE, 1},
        {SRTO_TLPKTDROP, 1},
        {SRTO_NAKREPORT, 1},
        {SRTO_PAYLOADSIZE, 1316},
        {SRTO_SNDBUF, 4194304},
        {SRTO_RCVBUF, 4194304},
        {SRTO_MESSAGEAPI, 1},
        {SRTO_SENDER, 1},
        {SRTO_LATENCY, listener->latencyMs},
        {SRTO_RCVLATENCY, listener->latencyMs},
        {SRTO_PEERLATENCY, listener->latencyMs},
    };
    for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
        if (srt_setsockflag(s, options[i].option, &options[i].value, sizeof options[i].value) == SRT_ERROR) {
            set_error("setsockopt: %s", srt_getlasterror_str());
            srt_close(s);
            return 0;
        }
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((uint16_t)listener->requestedPort);
    if (srt_bind(s, (struct sockaddr*)&address, sizeof address) == SRT_ERROR) {
        set_error("bind port=%d: %s", listener->requestedPort, srt_getlasterror_str());
        srt_close(s);
        return 0;
    }
    /* Up to 8 callers can wait here until the accept thread takes them. */
    if (srt_listen(s, 8) == SRT_ERROR) {
        set_error("listen: %s", srt_getlasterror_str());
        srt_close(s);
        return 0;
    }
    struct sockaddr_storage bound;
    int boundLength = sizeof bound;
    listener->boundPort = listener->requestedPort;
    /* With requested port 0 the system picks a free port, so the real number is read back from the
       socket. */
    if (srt_getsockname(s, (struct sockaddr*)&bound, &boundLength) == 0) {
        if (bound.ss_family == AF_INET) listener->boundPort = ntohs(((struct sockaddr_in*)&bound)->sin_port);
        if (bound.ss_family == AF_INET6) listener->boundPort = ntohs(((struct sockaddr_in6*)&bound)->sin6_port);
    }
    /* Both fields must be set before the thread exists: the loop reads the socket once at its
       start, and would end at once if it found running false. */
    listener->socket = s;
    atomic_store(&listener->running, true);
    if (pthread_create(&listener->acceptThread, NULL, accept_thread_main, listener) != 0) {
        atomic_store(&listener->running, false);
        listener->socket = -1;
        srt_close(s);
        set_error("accept thread: cannot start");
        return 0;
    }
    fprintf(stderr, "[SRTListener] listening on :%d latency=%dms\n", listener->boundPort, listener->latencyMs);
    return 1;
}

void srt_listener_accept_loop(srt_listener* listener)
{
    if (listener == NULL) return;
    /* Read once: stop() changes the field while this thread runs. */
    const SRTSOCKET listening = listener->socket;
    while (atomic_load(&listener->running)) {
        struct sockaddr_storage peer;
        int peerLength = 128;
        const SRTSOCKET client = srt_accept(listening, (struct sockaddr*)&peer, &peerLength);
        if (client == SRT_INVALID_SOCK) {
            /* A stop clears running before it closes the socket, so a failed accept with the flag
               down means the end. Other failures wait 100 ms, which keeps a lasting error from
               spinning the thread. */
            if (!atomic_load(&listener->running)) break;
            const struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, NULL);
            continue;
        }
        char host[1025];
        char service[32];
        if (getnameinfo((struct sockaddr*)&peer, (socklen_t)peerLength, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            fprintf(stderr, "[SRTListener] accepted client from %s:%s on port %d\n", host, service,
                    listener->boundPort);
        } else {
            fprintf(stderr, "[SRTListener] accepted client on port %d\n", listener->boundPort);
        }
        pthread_mutex_lock(&listener->mutex);
        if (listener->clientCount == listener->clientCapacity) {
            /* Room grows 8, 16, 32 and so on, so most accepts need no reallocation. */
            const size_t capacity = listener->clientCapacity ? listener->clientCapacity * 2 : 8;
            int32_t* grown = realloc(listener->clients, capacity * sizeof *grown);
            /* A failed realloc leaves the old array intact: the connected clients stay and only
               the new caller is turned away. */
            if (grown == NULL) {
                pthread_mutex_unlock(&listener->mutex);
                srt_close(client);
                continue;
            }
            listener->clients = grown;
            listener->clientCapacity = capacity;
        }
        listener->clients[listener->clientCount++] = client;
        pthread_mutex_unlock(&listener->mutex);
    }
}

/* Tells a lost connection from a failed send. Other errors, such as a message above the payload
   size, leave the client in the list. */
static bool is_dead_connection(int code)
{
    return code == SRT_ECONNLOST || code == SRT_ENOCONN || code == SRT_EINVSOCK || code == SRT_ESCLOSED;
}

int32_t srt_listener_send(srt_listener* listener, const uint8_t* bytes, int32_t length)
{
    if (listener == NULL || !atomic_load(&listener->running)) return -1;
    if (bytes == NULL || length < 1) return 0;
    /* Counts the clients whose send buffer took the message, which does not mean that it has
       arrived. */
    int32_t delivered = 0;
    int32_t* dead = NULL;
    size_t deadCount = 0;
    pthread_mutex_lock(&listener->mutex);
    /* Survivors are packed to the front in place. kept never passes i, so no unread entry is
       overwritten: with clients A, B, C and B dead, C moves to index 1 and the count becomes 2. */
    size_t kept = 0;
    for (size_t i = 0; i < listener->clientCount; ++i) {
        const int32_t client = listener->clients[i];
        if (srt_sendmsg2(client, (const char*)bytes, length, NULL) != SRT_ERROR) {
            ++delivered;
        } else if (is_dead_connection(srt_getlasterror(NULL))) {
            /* Allocated at the first dead client, with room for all of them. If that fails, the
               client falls through to the kept ones and the next send tries it again. */
            if (dead == NULL) dead = malloc(listener->clientCount * sizeof *dead);
            if (dead != NULL) {
                dead[deadCount++] = client;
                continue;
            }
        }
        listener->clients[kept++] = client;
    }
    listener->clientCount = kept;
    pthread_mutex_unlock(&listener->mutex);
    /* Closed after the unlock, so that accepting and other calls do not wait for it. These sockets
       have already left the array, so no stop can close them a second time. */
    for (size_t i = 0; i < deadCount; ++i) {
        srt_close(dead[i]);
        fprintf(stderr, "[SRTListener] dropped dead client (socket=%d)\n", dead[i]);
    }
    free(dead);
    return delivered;
}

int32_t srt_listener_client_count(srt_listener* listener)
{
    if (listener == NULL) return 0;
    pthread_mutex_lock(&listener->mutex);
    const int32_t count = (int32_t)listener->clientCount;
    pthread_mutex_unlock(&listener->mutex);
    return count;
}

void srt_listener_stats(srt_listener* listener, BridgeSRTListenerStatsRaw* stats)
{
    if (stats == NULL) return;
    /* Cleared before the listener is checked, so a null listener yields zeros. */
    memset(stats, 0, sizeof *stats);
    if (listener == NULL) return;
    int64_t rttSum = 0;
    int32_t measured = 0;
    pthread_mutex_lock(&listener->mutex);
    stats->clientCount = (int32_t)listener->clientCount;
    for (size_t i = 0; i < listener->clientCount; ++i) {
        SRT_TRACEBSTATS perf;
        /* The 1 resets the interval counters, so two readers of the statistics would each see only
           part of the traffic. A client that cannot be read still counts in clientCount but not in
           the average. */
        if (srt_bstats(listener->clients[i], &perf, 1) == SRT_ERROR) continue;
        rttSum += (int64_t)perf.msRTT;
        stats->totalLossPkts += perf.pktSndLoss;
        stats->totalBytesSent += (int64_t)perf.byteSent;
        ++measured;
    }
    pthread_mutex_unlock(&listener->mutex);
    /* Each time is cut to whole milliseconds before summing: 10.9 and 20.5 give 30 / 2 = 15.
       Without measured clients the average is 0. */
    stats->avgRTTms = measured > 0 ? (int32_t)(rttSum / measured) : 0;
}

int32_t srt_listener_port(srt_listener* listener)
{
    return listener == NULL ? 0 : listener->boundPort;
}

/* Stops listening and accepting; the clients connected now are taken off the listener. False
 * when it was not running. */
static bool stop_taking_clients(srt_listener* listener, int32_t** clients, size_t* count)
{
    *clients = NULL;
    *count = 0;
    /* The exchange lets just one of several stop calls through, so the socket is closed and the
       thread joined once. */
    if (listener == NULL || !atomic_exchange(&listener->running, false)) return false;
    srt_close(listener->socket);
    listener->socket = -1;
    pthread_join(listener->acceptThread, NULL);
    /* No client can be added after the join, but a send that saw running as true may still be
       walking the array. */
    pthread_mutex_lock(&listener->mutex);
    *clients = listener->clients;
    *count = listener->clientCount;
    /* A send that gets the lock after this finds no clients, and a later start begins with an
       empty array. */
    listener->clients = NULL;
    listener->clientCount = 0;
    listener->clientCapacity = 0;
    pthread_mutex_unlock(&listener->mutex);
    return true;
}

void srt_listener_stop(srt_listener* listener)
{
    int32_t* clients = NULL;
    size_t count = 0;
    if (!stop_taking_clients(listener, &clients, &count)) return;
    for (size_t i = 0; i < count; ++i) srt_close(clients[i]);
    free(clients);
    fprintf(stderr, "[SRTListener] stopped, closed %d client socket(s)\n", (int)count);
}

size_t srt_listener_stop_handing_over(srt_listener* listener, int32_t** clients)
{
    /* With nowhere to put the sockets, the listener is left running. */
    if (clients == NULL) return 0;
    size_t count = 0;
    if (!stop_taking_clients(listener, clients, &count)) return 0;
    /* The count can be 0 with a non-null array, when every client was dropped earlier, so the
       caller frees it whatever the count. */
    fprintf(stderr, "[SRTListener] stopped, handed over %d client socket(s)\n", (int)count);
    return count;
}

/* No other thread may still be using the listener, since its mutex and memory go away here. */
void srt_listener_destroy(srt_listener* listener)
{
    if (listener == NULL) return;
    /* Also frees the client array; after an earlier stop there is none left. */
    srt_listener_stop(listener);
    pthread_mutex_destroy(&listener->mutex);
    free(listener);
}
