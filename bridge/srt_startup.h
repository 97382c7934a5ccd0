/* Starting libsrt once per process, shared by the caller and the listener bridges. */
#ifndef VELMORA_SRT_STARTUP_H
#define VELMORA_SRT_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calls srt_startup() the first time and arranges srt_cleanup() at exit: without it the
 * library's collector thread can still run while its static state is torn down at exit,
 * which crashes the process. Thread-safe; later calls do nothing. */
void srt_bridge_startup(void);

/* Calls srt_cleanup() now, once, if the library was started: a program that ends its own
 * workers before main returns ends the library's collector thread with them. Nothing may
 * use the library afterwards. Thread-safe; the cleanup at exit then does nothing. */
void srt_bridge_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
