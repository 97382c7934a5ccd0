#include "bridge/srt_startup.h"

#include <pthread.h>
#include <stdlib.h>

#include <srt/srt.h>

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t cleanupMutex = PTHREAD_MUTEX_INITIALIZER;
static int started; /* guarded by cleanupMutex */

static void cleanup(void)
{
    pthread_mutex_lock(&cleanupMutex);
    if (started) {
        started = 0;
        srt_cleanup();
    }
    pthread_mutex_unlock(&cleanupMutex);
}

static void start(void)
{
    srt_startup();
    pthread_mutex_lock(&cleanupMutex);
    started = 1;
    pthread_mutex_unlock(&cleanupMutex);
    /* Registered after the library's static state exists, so it runs before its teardown. */
    atexit(cleanup);
}

void srt_bridge_startup(void)
{
    pthread_once(&once, start);
}

void srt_bridge_cleanup(void)
{
    cleanup();
}
