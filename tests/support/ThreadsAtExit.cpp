#include "tests/support/ThreadsAtExit.h"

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
    std::fflush(stderr);
    ::_exit(3);
}

} // namespace

void failExitWhileThreadsRun()
{
    std::atexit(checkThreadsAtExit);
}

} // namespace velmora::test
