#include "tests/support/pipewire/PrivatePipeWire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmora::testing {
namespace {

// Reads one line from `fd` within `timeout`.
bool readLine(int fd, std::string& line, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char c;
        if (::read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

bool exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string which(const char* name)
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (exists(path)) return path;
    }
    return {};
}

} // namespace

PrivatePipeWire::~PrivatePipeWire() { stop(); }

bool PrivatePipeWire::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polling a condition, bounded by the deadline
    }
    return true;
}

pid_t PrivatePipeWire::spawn(const std::vector<std::string>& argv, int stdoutFd)
{
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only async-signal-safe calls here. The child dies with the test process, so a test
        // that crashes leaves no daemon behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (stdoutFd >= 0) ::dup2(stdoutFd, STDOUT_FILENO);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    pids_.push_back(pid);
    return pid;
}

bool PrivatePipeWire::start()
{
    auto dbus = which("dbus-daemon"), pipewire = which("pipewire"), wireplumber = which("wireplumber");
    if (dbus.empty() || pipewire.empty() || wireplumber.empty()) {
        reason_ = "dbus-daemon, pipewire or wireplumber is not installed";
        return false;
    }
    char dir[] = "/tmp/velmora-pipewire-XXXXXX";
    if (!::mkdtemp(dir)) {
        reason_ = std::string("cannot make a runtime folder: ") + std::strerror(errno);
        return false;
    }
    runtimeDir_ = dir;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::setenv("XDG_CONFIG_HOME", (runtimeDir_ + "/config").c_str(), 1); // no user configuration
    ::setenv("XDG_STATE_HOME", (runtimeDir_ + "/state").c_str(), 1);   // wireplumber's restore files

    int fds[2];
    if (::pipe(fds) != 0) {
        reason_ = "pipe failed";
        return false;
    }
    pid_t bus = spawn({dbus, "--session", "--nofork", "--nopidfile", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    bool gotAddress = bus > 0 && readLine(fds[0], busAddress_, std::chrono::seconds(10));
    ::close(fds[0]);
    if (!gotAddress || busAddress_.empty()) {
        reason_ = "the private session bus did not start";
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);

    if (spawn({pipewire}) <= 0 ||
        !waitFor([&] { return std::filesystem::exists(runtimeDir_ + "/pipewire-0"); }, std::chrono::seconds(10))) {
        reason_ = "the pipewire daemon did not start";
        return false;
    }
    if (spawn({wireplumber}) <= 0) {
        reason_ = "wireplumber did not start";
        return false;
    }
    return true;
}

pid_t PrivatePipeWire::publishDevices(const std::vector<std::string>& arguments)
{
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::vector<std::string> argv{VELMORA_SYNTHETIC_DEVICES};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string line;
    bool ready = pid > 0 && readLine(fds[0], line, std::chrono::seconds(10)) && line == "ready";
    ::close(fds[0]);
    if (!ready) {
        if (pid > 0) stopProcess(pid);
        return -1;
    }
    return pid;
}

void PrivatePipeWire::stopProcess(pid_t pid)
{
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it == pids_.end()) return;
    pids_.erase(it);
    ::kill(pid, SIGTERM);
    int status = 0;
    bool gone = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

void PrivatePipeWire::stop()
{
    while (!pids_.empty()) stopProcess(pids_.back());
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
        runtimeDir_.clear();
    }
}

} // namespace velmora::testing
