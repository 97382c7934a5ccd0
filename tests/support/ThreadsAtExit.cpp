#include "tests/support/ThreadsAtExit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::test {

std::vector<std::string> otherThreads()
{
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A thread that ended between the listing and the read has no name left: it is gone.
        if (comm) names.push_back(name);
    }
    return names;
}

namespace {

// Threads a process keeps to its end by design, which touch nothing exit destroys: the
// dispatch queues' thread starter, made once and never destroyed, waits on its own state only.
bool keptByDesign(const std::string& name) { return name == "queue.starter"; }

std::vector<std::string> threadsThatMatter()
{
    auto names = otherThreads();
    std::erase_if(names, keptByDesign);
    return names;
}

void checkThreadsAtExit()
{
    // A thread just joined may still be in the system's last steps of its exit (Qt's wait
    // returns once its run has finished, before the thread is gone): it gets a moment to go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::string> alive = threadsThatMatter();
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        alive = threadsThatMatter();
    }
    if (alive.empty()) return;
    std::string line = "threads alive at exit:";
    for (const auto& name : alive) line += " " + name;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    ::_exit(3);
}

} // namespace

void failExitWhileThreadsRun()
{
    std::atexit(checkThreadsAtExit);
}

} // namespace velmora::test
