#include "Velmora/platform/QuietSendFile.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <sys/sendfile.h>

namespace velmora {

ssize_t quietSendFile(int out, int in, off_t* offset, std::size_t count)
{
    // SIGPIPE is sent to the thread that wrote: blocked here, it stays pending and is taken
    // back before the mask is restored, unless one was pending already. It can come with a
    // short count as well as with EPIPE (the peer went between two pieces of one call).
    sigset_t pipe, previous, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);

    const ssize_t n = ::sendfile(out, in, offset, count);
    const int error = errno;

    sigpending(&pending);
    if (!wasPending && sigismember(&pending, SIGPIPE)) {
        const timespec none{};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

} // namespace velmora
