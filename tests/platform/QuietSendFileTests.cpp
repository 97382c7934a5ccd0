// A send into a socket whose reader has gone must come back as EPIPE, not end the process
// through SIGPIPE; the signal mask and a SIGPIPE that was already pending are left as found.
#include "Velmora/platform/QuietSendFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;

namespace {

bool pipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE);
}

bool pipeBlocked()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE);
}

} // namespace

TEST(QuietSendFile, AGonePeerIsAnErrorAndNotASignal)
{
    // SIGPIPE keeps its default action here: were it raised, this test program would end.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    test::TemporaryDirectory dir;
    std::ofstream(dir / "f", std::ios::binary) << std::string(64 * 1024, 'x');
    const int file = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    off_t offset = 0;
    ASSERT_GT(quietSendFile(pair[0], file, &offset, 100), 0) << "a live peer takes bytes";
    ::close(pair[1]);

    for (bool alreadyPending : {false, true}) {
        SCOPED_TRACE(alreadyPending ? "a SIGPIPE was pending" : "none pending");
        sigset_t pipe, saved;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        if (alreadyPending) {
            pthread_sigmask(SIG_BLOCK, &pipe, &saved);
            pthread_kill(pthread_self(), SIGPIPE);
        }
        errno = 0;
        EXPECT_EQ(quietSendFile(pair[0], file, &offset, 100), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(pipePending(), alreadyPending);
        EXPECT_EQ(pipeBlocked(), alreadyPending);
        if (alreadyPending) {
            const timespec none{};
            EXPECT_EQ(sigtimedwait(&pipe, nullptr, &none), SIGPIPE);
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        }
    }
    ::close(pair[0]);
    ::close(file);
}
