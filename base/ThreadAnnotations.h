// Clang's thread-safety annotations, so the compiler checks which lock guards what and in
// which order locks are taken (the `tsa` preset builds with -Wthread-safety). Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

#define VELMORA_CAPABILITY(name) VELMORA_THREAD_ANNOTATION(capability(name))
#define VELMORA_SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
#define VELMORA_GUARDED_BY(m) VELMORA_THREAD_ANNOTATION(guarded_by(m))
#define VELMORA_PT_GUARDED_BY(m) VELMORA_THREAD_ANNOTATION(pt_guarded_by(m))
#define VELMORA_ACQUIRED_BEFORE(...) VELMORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VELMORA_ACQUIRED_AFTER(...) VELMORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VELMORA_REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELMORA_EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELMORA_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMORA_RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELMORA_TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELMORA_RETURN_CAPABILITY(x) VELMORA_THREAD_ANNOTATION(lock_returned(x))
#define VELMORA_NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)
