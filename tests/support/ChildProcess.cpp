/*
 * Starts a program with fork and exec, connects its standard streams to files, pipes or /dev/null,
 * and follows it until it is reaped. If no child was made, pid_ stays at -1, and running(), wait()
 * and stop() test for that. readLine() keeps what it has read beyond the current line in pending_
 * for the next call. wait() is the one place that reaps the child; it stores the result in
 * status_, on which running(), stop(), run() and the destructor build.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/Processes.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options)
{
    int pipeFds[2] = {-1, -1};
    if (options.stdoutPipe && pipe2(pipeFds, O_CLOEXEC) != 0) return;
    int inFds[2] = {-1, -1};
    if (options.stdinPipe && pipe2(inFds, O_CLOEXEC) != 0) return;
    // These pointers lead into the strings of argv, so argv must stay unchanged until the exec;
    // the null pointer ends the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    Environment pairs;
    for (const auto& entry : options.environment) {
        // Splits at the first equals sign only: "A=b=c" gives A with the value "b=c", and an entry
        // without one gets an empty value.
        const auto equals = entry.find('=');
        pairs.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    ChildEnvironment environment(pairs);
    // Taken before the fork, because getpid() in the child would give the child's own id.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        if (options.diesWithParent) diesWithParent(parent, SIGKILL);
        if (options.stdoutPath) {
            const int fd = open(options.stdoutPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, STDOUT_FILENO);
        } else if (options.stdoutPipe) {
            // dup2 does not copy the close-on-exec flag, so the new standard output survives the
            // exec while the original pipe ends close.
            dup2(pipeFds[1], STDOUT_FILENO);
        }
        if (options.stderrPath) {
            const int fd = open(options.stderrPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
        } else if (options.quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
        }
        if (options.stdinPipe) {
            dup2(inFds[0], STDIN_FILENO);
        } else {
            const int devNullIn = open("/dev/null", O_RDONLY);
            if (devNullIn >= 0) dup2(devNullIn, STDIN_FILENO);
        }
        execvpe(args[0], args.data(), environment.get());
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    if (options.stdoutPipe) {
        // The parent must give up its copy of the write end, or readLine() would never see end of
        // file after the child exits.
        close(pipeFds[1]);
        stdoutFd_ = pipeFds[0];
    }
    if (options.stdinPipe) {
        close(inFds[0]);
        stdinFd_ = inFds[1];
    }
}

bool ChildProcess::writeLine(const std::string& line)
{
    if (stdinFd_ < 0) return false;
    const std::string text = line + "\n";
    return write(stdinFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ChildProcess::writeAndClose(const std::string& text)
{
    if (stdinFd_ < 0) return false;
    const bool written = write(stdinFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(stdinFd_);
    // Marks the pipe as closed, so later writes return false and the destructor does not close it
    // again.
    stdinFd_ = -1;
    return written;
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !status_) stop(SIGKILL);
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (stdinFd_ >= 0) close(stdinFd_);
}

bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Buffered text goes first: after one read of "a\nb\nc", two calls return "a" and "b"
        // without reading again, and "c" waits for its newline.
        if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (stdoutFd_ < 0) return std::nullopt;
        // Past the deadline, a line already waiting in the pipe is still taken.
        pollfd p{stdoutFd_, POLLIN, 0};
        // The clamp to zero matters because poll() takes a negative timeout as waiting forever.
        if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return std::nullopt;
        char chunk[512];
        const ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline)
{
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return status_;
        }
        // Checked after waitpid(), so even a zero deadline makes one attempt; running() relies on
        // this.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds deadline)
{
    if (pid_ <= 0) return -1;
    // Once the child is reaped its process id may belong to another process, so no signal is sent
    // then.
    if (!status_) kill(pid_, signal);
    if (auto status = wait(deadline)) return *status;
    kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(10)).value_or(-1);
}

std::optional<int> ChildProcess::run(std::vector<std::string> argv, Options options, std::chrono::milliseconds deadline)
{
    ChildProcess child(std::move(argv), std::move(options));
    if (child.pid() <= 0) return std::nullopt;
    const auto status = child.wait(deadline);
    if (!status) {
        child.stop(SIGKILL);
        return std::nullopt;
    }
    // A child ended by a signal has no exit code to report.
    if (!WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

bool ChildProcess::available(const std::string& program) { return haveProgram(program); }

} // namespace velmora::test
