/*
 * Starts programs for tests with fork and exec, and reads /proc to see what they in turn started.
 * Both launchers build the argument list and environment before the fork, so the child has little
 * left to do before exec, and both tie the child's life to the test's. One gathers output through
 * a pipe and reaps the child itself; the other returns a pid at once, which stays a zombie after
 * its end until it is stopped or waited for. A child whose exec fails exits with 127, as a shell
 * would report it.
 */
#include "tests/support/Processes.h"

#include <algorithm>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

bool haveProgram(const std::string& program)
{
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs(path);
    std::size_t start = 0;
    // `<=` because start may equal the size after a trailing colon: "/bin:" gives "/bin", then an
    // empty piece, which is skipped, and the loop breaks.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

ChildEnvironment::ChildEnvironment(const Environment& env)
{
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // Overridden names are dropped here: the inherited entry would otherwise stand first in
        // the list, where a lookup that takes the first match finds it.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
        if (!replaced) entries_.emplace_back(text);
    }
    // As setenv() one after the other would leave it: the last value of a name given twice.
    for (auto it = env.begin(); it != env.end(); ++it) {
        // A=1, B=2, A=3 leaves B=2, A=3.
        const bool laterToo = std::any_of(std::next(it), env.end(), [&](const auto& pair) { return pair.first == it->first; });
        if (!laterToo) entries_.push_back(it->first + "=" + it->second);
    }
    // Only once entries_ is complete: a growing vector moves its strings, and pointers taken
    // earlier would dangle.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

void diesWithParent(pid_t parent, int signal)
{
    // Between fork and exec: async-signal-safe calls only. The signal follows the thread that
    // forked, so callers start their services from a thread that outlives them (the test's).
    prctl(PR_SET_PDEATHSIG, signal);
    // The test died before the call above: no signal would come.
    if (getppid() != parent) _exit(127);
}

ProcessResult runProcess(const std::vector<std::string>& args, int timeoutSeconds, const Environment& env)
{
    ProcessResult result;
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other children too; one that held the write end would
    // delay the end of file the read loop waits for. The dup2() copy on standard output does not
    // inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    // `timeout` bounds the run and kills a peer that hangs.
    std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(timeoutSeconds)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildEnvironment environment(env);
    // Read before the fork: in the child, getppid() may already name the process that adopted it.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGTERM: `timeout` passes it on to the program it runs (a SIGKILL would orphan it).
        diesWithParent(parent, SIGTERM);
        dup2(pipeFds[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        execvpe(argv[0], argv.data(), environment.get());
        _exit(127);
    }
    // While the parent holds a write end itself, read() never reports the end of the output.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return result;
    }
    char buffer[65536];
    for (;;) {
        // Drained before waitpid(): a child with more output than the pipe holds blocks until
        // someone reads, so waiting first could hang.
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n > 0) result.out.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

int startProcess(const std::vector<std::string>& args, const Environment& env)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildEnvironment environment(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        diesWithParent(parent, SIGKILL);
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
        }
        execvpe(argv[0], argv.data(), environment.get());
        _exit(127);
    }
    return pid > 0 ? pid : -1;
}

int waitProcess(int pid)
{
    // To waitpid(), 0 and -1 mean a group or any child, so a failed start's -1 must not get
    // through.
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stopProcess(int pid, int graceSeconds)
{
    // kill() with -1 would signal every process it may, and with 0 the test's own group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Bounded: a process that ignores SIGTERM is killed when the grace time is over.
    for (int i = 0; i < graceSeconds * 100; ++i) {
        int status = 0;
        // 0 means still running. An error other than EINTR means there is no such child left to
        // wait for.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitProcess(pid);
}

std::vector<unsigned char> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::vector<pid_t> processesBelow(pid_t pid)
{
    std::vector<pid_t> out;
    // Work list of processes whose children are still to be read; the order of the result is
    // therefore not by depth.
    std::vector<pid_t> next{pid};
    while (!next.empty()) {
        const pid_t p = next.back();
        next.pop_back();
        // With an error code, a process that is already gone gives an empty listing instead of an
        // exception.
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ignored)) {
            std::istringstream children(firstLine(task.path() / "children"));
            for (pid_t child; children >> child;) {
                out.push_back(child);
                next.push_back(child);
            }
        }
    }
    return out;
}

std::string processName(pid_t pid) { return firstLine("/proc/" + std::to_string(pid) + "/comm"); }

std::vector<std::string> threadNamesOf(pid_t pid)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored))
        names.push_back(firstLine(task.path() / "comm"));
    return names;
}

} // namespace velmora::test
