// A program the tests start (a real peer such as ffmpeg or srt-live-transmit, or the relay
// stand-in), stopped and reaped when the object goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora::test {

class ChildProcess {
public:
    struct Options {
        std::optional<std::string> stdoutPath; // standard output to this file
        bool stdoutPipe = false;               // or to a pipe read by readLine()
        bool quiet = true;                     // standard error to /dev/null
        std::optional<std::string> stderrPath; // or standard error to this file
        std::vector<std::string> environment;  // extra "NAME=value" entries
        bool stdinPipe = false;                // standard input from writeLine()
        bool diesWithParent = false;           // killed if the test process dies first (a crash);
                                               // start it from a thread that outlives it
    };

    /// Starts `argv[0]` (looked up in PATH) with `argv`. Check running() for success.
    ChildProcess(std::vector<std::string> argv, Options options);
    ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    /// One line of standard output (with stdoutPipe), or none by the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    /// Writes one line to its standard input (with stdinPipe).
    bool writeLine(const std::string& line);
    /// Writes `text` as it is to its standard input and closes it (end of file for the program).
    bool writeAndClose(const std::string& text);
    /// Sends `signal` and waits for the exit (SIGKILL after `deadline`); returns the wait status.
    int stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    /// Waits for the exit; none when it is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    pid_t pid() const { return pid_; }

    /// Runs `argv` to its end; its exit code, or none when it failed to start, was killed by a
    /// signal or outlived `deadline` (it is then killed).
    static std::optional<int> run(std::vector<std::string> argv, Options options, std::chrono::milliseconds deadline);

    /// True when `program` is found in PATH.
    static bool available(const std::string& program);

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stdinFd_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

} // namespace velmora::test
