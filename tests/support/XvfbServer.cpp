#include "tests/support/XvfbServer.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velmora::test {

XvfbServer::XvfbServer(int width, int height, std::chrono::seconds timeout)
{
    // Xvfb writes the display number it found free to this pipe once it accepts clients.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    ::fcntl(fds[1], F_SETFD, 0); // the write end goes to Xvfb
    ChildProcess::Options options;
    options.diesWithParent = true; // a crashed test must not leave Xvfb behind to hang ctest
    // Without GLX: nothing here draws with OpenGL (Qt's widgets paint in software and only ask
    // whether GLX is there), and the extension loads Mesa's software driver (LLVM) at every
    // start, about 0.4 s of CPU, most of the server's start.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                 "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                 "+extension", "Composite", "-extension", "GLX"},
        options);
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        failure_ = "Xvfb did not report a display within the time bound";
        process_.reset();
        return;
    }
    display_ = ":" + number;
}

pid_t XvfbServer::pid() const { return process_ ? process_->pid() : -1; }

XvfbServer::~XvfbServer()
{
    if (process_) process_->stop(SIGTERM, std::chrono::seconds(5));
}

} // namespace velmora::test
