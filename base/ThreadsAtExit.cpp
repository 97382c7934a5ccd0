#include "base/ThreadsAtExit.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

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

// The dispatch queues' thread starter is made once and never destroyed; it waits on its own
// state only.
bool keptByDesign(const std::string& name) { return name == "queue.starter"; }

std::vector<std::string> threadsThatMatter()
{
    auto names = otherThreads();
    std::erase_if(names, keptByDesign);
    return names;
}

} // namespace

std::vector<std::string> threadsLeftRunning(std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<std::string> alive = threadsThatMatter();
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        alive = threadsThatMatter();
    }
    return alive;
}

void reportThreadsAtExitWhenAsked()
{
    if (!std::getenv("VELMORA_THREADS_AT_EXIT_FILE")) return;
    std::atexit([] {
        const char* file = std::getenv("VELMORA_THREADS_AT_EXIT_FILE");
        if (!file) return;
        std::ofstream out(file, std::ios::trunc);
        for (const auto& name : threadsLeftRunning(std::chrono::seconds(2))) out << name << '\n';
    });
}

} // namespace velmora
