// A private Xvfb for one test: started on a free display number (-displayfd), no TCP, no GLX,
// bounded in time, and stopped (TERM, then KILL) when the object goes.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"

#include <chrono>
#include <memory>
#include <string>

namespace velmora::test {

class XvfbServer {
public:
    /// Starts `Xvfb -displayfd -nolisten tcp -screen 0 WxHx24`; check ok() afterwards. The
    /// server says when it accepts clients (the display number on -displayfd); `timeout` only
    /// bounds a server that hangs, since its start takes seconds at a busy machine's load.
    XvfbServer(int width, int height, std::chrono::seconds timeout = std::chrono::seconds(60));
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    /// ":N"
    const std::string& display() const { return display_; }
    /// The server's process id (-1: not started).
    pid_t pid() const;
    /// Why it did not start.
    const std::string& failure() const { return failure_; }

    /// True when Xvfb is on the PATH.
    static bool available() { return haveProgram("Xvfb"); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
    std::string failure_;
};

} // namespace velmora::test
