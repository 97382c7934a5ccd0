#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {
namespace {
using Clock = std::chrono::steady_clock;
} // namespace

void endProcess(pid_t pid, std::chrono::milliseconds bound)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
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

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd, int stdoutFd,
            int keepFd)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A test that dies (a sanitizer abort, a crash) takes its services with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

int runToCompletion(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                    std::chrono::milliseconds bound)
{
    const int devnull = ::open("/dev/null", O_RDWR);
    const pid_t pid = spawnProcess(argv, extraEnv, devnull, devnull, -1);
    ::close(devnull);
    if (pid < 0) return -1;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::poll(nullptr, 0, 5);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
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
    pid_ = spawnProcess(argv, extraEnv, in[0], out[1], -1);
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
        endProcess(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

} // namespace velmora::testing
