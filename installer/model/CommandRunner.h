// Runs a program with arguments and a deadline, and collects what it printed: how the
// installer reaches `systemctl`. A program still running at the deadline is killed.
//
// Threads: any; blocking (the installer calls it off the main thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct CommandOutcome {
    /// The exit code; none when the program could not start, was killed or timed out.
    std::optional<int> exitCode;
    bool timedOut = false;
    std::string out;
    std::string err;
    /// Why the program could not be started (empty when it ran).
    std::string startError;
};

/// Runs `argv` (argv[0] looked up in PATH) with standard input closed.
CommandOutcome runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

} // namespace velmora
