#include "bridge/srt_startup.h"

#include <pthread.h>
#include <stdlib.h>

#include <srt/srt.h>

static pthread_once_t once = PTHREAD_ONCE_INIT;

static void cleanup(void)
{
    srt_cleanup();
}

static void start(void)
{
    srt_startup();
    /* Registered after the library's static state exists, so it runs before its teardown. */
    atexit(cleanup);
}

void srt_bridge_startup(void)
{
    pthread_once(&once, start);
}
