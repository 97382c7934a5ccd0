#include "bridge/srt_library.h"

#include <pthread.h>
#include <stdlib.h>

#include <srt/srt.h>

static pthread_once_t once = PTHREAD_ONCE_INIT;

static void cleanup(void) { srt_cleanup(); }

static void startup(void)
{
    srt_startup();
    /* Registered after libsrt's static objects were constructed, so it runs before they are destroyed. */
    atexit(cleanup);
}

void srt_bridge_startup(void) { pthread_once(&once, startup); }
