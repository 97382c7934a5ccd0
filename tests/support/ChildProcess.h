// A child process for tests: its standard output read line by line, its standard input
// written to, killed and reaped (bounded) on stop or destruction.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::testing {

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    /// The next line of its standard output, waiting at most `timeout`; empty on timeout or end.
    std::string readLine(std::chrono::milliseconds timeout);
    /// Writes a line to its standard input.
    bool writeLine(const std::string& line);
    /// Ends it (TERM, then KILL after a bound) and reaps it.
    void stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffered_;
};

/// Runs `argv` to completion with extra environment; returns its exit status, -1 on failure
/// or when it outlives `bound` (it is then killed).
int runToCompletion(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                    std::chrono::milliseconds bound);

/// Ends `pid` within `bound` after a TERM, then kills it hard, and reaps it.
void endProcess(pid_t pid, std::chrono::milliseconds bound);
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd,
                   int stdoutFd, int keepFd);

} // namespace velmora::testing
