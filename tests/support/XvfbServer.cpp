#include "tests/support/XvfbServer.h"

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

// Waits for `pid` to end within `bound`, then kills it hard.
void reap(pid_t pid, std::chrono::milliseconds bound)
{
    if (pid <= 0) return;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        // Waiting for a child to exit has no event to block on here; short polls, bounded.
        ::poll(nullptr, 0, 5);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd, int stdoutFd,
            int keepFd)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepFd) ::close(fd);
    }
    for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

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
    pid_ = spawn(argv, {}, devnull, devnull, fds[1]);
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
        reap(pid_, std::chrono::milliseconds(0));
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap(pid_, std::chrono::seconds(5));
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    int out[2], in[2];
    if (::pipe(out) != 0) return;
    if (::pipe(in) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    pid_ = spawn(argv, extraEnv, in[0], out[1], -1);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    ::fcntl(in_, F_SETFD, FD_CLOEXEC);
    ::fcntl(out_, F_SETFD, FD_CLOEXEC);
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) return {};
        char chunk[256];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return {};
        buffered_.append(chunk, std::size_t(n));
    }
}

bool ChildProcess::writeLine(const std::string& line)
{
    if (in_ < 0) return false;
    const std::string text = line + "\n";
    return ::write(in_, text.data(), text.size()) == ssize_t(text.size());
}

void ChildProcess::stop()
{
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

} // namespace velmora::testing
