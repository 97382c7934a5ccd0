#include "tests/support/XvfbServer.h"

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

} // namespace

bool XvfbServer::available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

XvfbServer::XvfbServer(int width, int height, std::chrono::seconds timeout)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        failure_ = "pipe failed";
        return;
    }
    const std::vector<std::string> argv = {
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0",
        std::to_string(width) + "x" + std::to_string(height) + "x24", "+extension", "Composite"};
    const int devnull = ::open("/dev/null", O_RDWR);
    pid_ = spawnProcess(argv, {}, devnull, devnull, fds[1]);
    ::close(devnull);
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        failure_ = "Xvfb did not report a display within the time bound";
        endProcess(pid_, std::chrono::milliseconds(0));
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer()
{
    if (pid_ > 0) {
        endProcess(pid_, std::chrono::seconds(5));
    }
}

} // namespace velmora::testing
