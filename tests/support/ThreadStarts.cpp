/*
 * Defines pthread_create for the whole program, counting each call before forwarding it, so failed
 * starts count too.
 */
#include "tests/support/ThreadStarts.h"

#include <dlfcn.h>
#include <pthread.h>

namespace velmora::test {
namespace {
// Per thread, so no locking is needed.
thread_local int startedHere = 0;
} // namespace

int threadsStartedHere() { return startedHere; }

} // namespace velmora::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT skips this definition, which would otherwise call itself.
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    ++velmora::test::startedHere;
    return next(thread, attributes, routine, argument);
}
