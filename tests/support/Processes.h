// Running real peers (ffmpeg, ffprobe, PipeWire's tools) from tests, bounded in time.
#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace velmora::test {

/// True when `program` is found on PATH.
bool haveProgram(const std::string& program);

struct ProcessResult {
    int exitCode = -1; // -1 when it could not run or was killed
    std::string out;   // standard output
};

/// Environment variables set for a child on top of the test's own.
using Environment = std::vector<std::pair<std::string, std::string>>;

/// A child's environment (the test's own with `env` on top), made before the fork: between fork
/// and exec a child of a process with threads may only make async-signal-safe calls, and
/// setenv() or putenv() allocate and take a lock another thread may have held at the fork.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const Environment& env);
    /// For execvpe(); valid while this lives.
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

/// Runs `args` (no shell) under `timeout`, collecting standard output; standard error goes
/// to the test's own. Killed when the test dies first.
ProcessResult runProcess(const std::vector<std::string>& args, int timeoutSeconds = 60, const Environment& env = {});

/// In a child between fork and exec: gets `signal` when the test process `parent` dies (is
/// killed at once when it died already).
void diesWithParent(pid_t parent, int signal);

/// Starts `args` (no shell) in the background with its output discarded; the caller ends
/// it with stopProcess() or waits for it with waitProcess(). -1 when it cannot start. The
/// child is killed when the test dies first (a crash leaves no private PipeWire, WirePlumber
/// or recorder behind): start it from a thread that outlives it.
int startProcess(const std::vector<std::string>& args, const Environment& env = {});
/// Sends SIGTERM to `pid` and reaps it (SIGKILL after `graceSeconds`).
void stopProcess(int pid, int graceSeconds = 5);
/// Waits for `pid` to end; its exit code, or -1.
int waitProcess(int pid);

/// The processes below `pid` (its children, theirs, ...), from the kernel's list of each
/// thread's children.
std::vector<pid_t> processesBelow(pid_t pid);
/// A process's or thread's name as the kernel keeps it (its first 15 bytes); empty when gone.
std::string processName(pid_t pid);
/// The names of the threads of process `pid` now.
std::vector<std::string> threadNamesOf(pid_t pid);


std::vector<unsigned char> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

} // namespace velmora::test
