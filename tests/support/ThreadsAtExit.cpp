/*
 * Compares snapshots of the process's thread names to find threads that should have ended. One
 * path is an exit handler that prints the survivors and ends the process with status 3; the others
 * poll until the unwanted names are gone or a grace period runs out. Threads are known by name
 * alone, so shortened and duplicate names matter to the comparisons.
 */
#include "tests/support/ThreadsAtExit.h"

#include "base/ProcessEnd.h"

#include <algorithm>
#include <thread>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace velmora::test {

namespace {

void checkThreadsAtExit()
{
    const std::vector<std::string> alive = threadsLeftRunning(std::chrono::seconds(2));
    if (alive.empty()) return;
    std::string line = "threads alive at exit:";
    for (const auto& name : alive) line += " " + name;
    std::fprintf(stderr, "%s\n", line.c_str());
    // _exit ends the process at once and skips the exit handlers still to run; calling exit()
    // again from inside a handler would be undefined.
    std::fflush(stderr);
    ::_exit(3);
}

} // namespace

void failExitWhileThreadsRun()
{
    std::atexit(checkThreadsAtExit);
}

namespace {

// A thread's name is its worker's registered name cut to 15 characters: a queue's keeps the end
// of its label, Qt and libraries keep the start.
bool processWorker(const std::string& thread, const std::vector<std::string>& workers)
{
    for (const auto& worker : workers) {
        if (worker == thread) return true;
        // Only a name of 15 characters can have been cut, so a shorter one must match in full:
        // "queue" is not taken for a worker named "queue.render".
        if (thread.size() == 15 && (worker.starts_with(thread) || worker.ends_with(thread))) return true;
    }
    return false;
}

std::vector<std::string> newThreads(const std::vector<std::string>& before, const std::vector<std::string>& sharedBy)
{
    std::vector<std::string> left = otherThreads();
    for (const auto& name : before) {
        // One entry of `before` removes one match: with {a} before and {a, a} now, one a is left.
        if (const auto it = std::find(left.begin(), left.end(), name); it != left.end()) left.erase(it);
    }
    const auto workers = processEnd::registered();
    std::erase_if(left, [&](const std::string& name) {
        return name == "queue.starter" || processWorker(name, workers) ||
               std::any_of(sharedBy.begin(), sharedBy.end(), [&](const std::string& p) { return name.starts_with(p); });
    });
    return left;
}

} // namespace

std::vector<std::string> threadsLeftSince(const std::vector<std::string>& before, const std::vector<std::string>& sharedBy,
                                          std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<std::string> left = newThreads(before, sharedBy);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The registered workers are read again on each pass, so one that registers during the
        // wait drops out.
        left = newThreads(before, sharedBy);
    }
    return left;
}

bool threadGone(const std::string& name, std::chrono::milliseconds grace)
{
    const std::string shown = name.substr(0, 15);
    const auto runs = [&] {
        const auto names = otherThreads();
        return std::find(names.begin(), names.end(), shown) != names.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (runs()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace velmora::test
