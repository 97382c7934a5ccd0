/* Process-wide start of libsrt, shared by every bridge and by the test relay. */
#ifndef VELMORA_SRT_LIBRARY_H
#define VELMORA_SRT_LIBRARY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts libsrt once per process and arranges for srt_cleanup() at exit. The cleanup must
 * run before libsrt's own static objects are destroyed: its garbage-collector thread walks
 * them and crashes the exiting process otherwise. Thread-safe; later calls do nothing. */
void srt_bridge_startup(void);

#ifdef __cplusplus
}
#endif

#endif
