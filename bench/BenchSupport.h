// Shared by the benchmarks: CPU time of this process, of finished children and of other
// running processes.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velmora::bench {

inline double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// CPU seconds this process (all its threads) has used.
inline double selfCpu() { return cpuSeconds(RUSAGE_SELF); }
/// CPU seconds used by the children that have been waited for.
inline double childrenCpu() { return cpuSeconds(RUSAGE_CHILDREN); }

/// CPU seconds another running process (all its threads, ended ones included) has used so
/// far, from its CPU clock: exact to the nanosecond, where /proc's utime and stime come in
/// clock ticks (10 ms), too coarse for a few milliseconds a second over a few seconds.
inline double processCpu(pid_t pid)
{
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

/// What one thread has used so far: CPU time (schedstat, nanoseconds) and the times it went to
/// sleep of its own accord (voluntary context switches: wake-ups, which cost CPU time that a
/// loaded machine inflates, counted exactly).
struct ThreadUse {
    std::string name;
    double cpuSeconds = 0;
    double sleeps = 0;
};

/// Each thread of a process (this one by default) by thread id; threads that have ended are
/// not there.
inline std::map<std::string, ThreadUse> threadUses(const std::string& pid = "self")
{
    std::map<std::string, ThreadUse> uses;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        ThreadUse use;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, use.name);
        double ran = 0;
        if (std::ifstream(task.path() / "schedstat") >> ran) use.cpuSeconds = ran / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::atof(line.c_str() + 24);
        uses[task.path().filename()] = use;
    }
    return uses;
}

/// CPU seconds each thread of a process (this one by default) has used so far, summed by
/// thread name: the per-stage split of a profile, without a profiler.
inline std::map<std::string, double> threadCpu(const std::string& pid = "self")
{
    std::map<std::string, double> out;
    for (const auto& [tid, use] : threadUses(pid)) out[use.name] += use.cpuSeconds;
    return out;
}

/// Times each thread of a process has gone to sleep of its own accord so far, summed by thread
/// name.
inline std::map<std::string, double> threadSleeps(const std::string& pid = "self")
{
    std::map<std::string, double> out;
    for (const auto& [tid, use] : threadUses(pid)) out[use.name] += use.sleeps;
    return out;
}

/// Prints what each thread name used between two threadCpu() readings, largest first.
inline void printThreadCpu(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                           double perUnit, const char* unit)
{
    std::multimap<double, std::string, std::greater<>> used;
    for (const auto& [name, seconds] : after) {
        const auto it = before.find(name);
        used.emplace(seconds - (it == before.end() ? 0.0 : it->second), name);
    }
    for (const auto& [seconds, name] : used)
        if (seconds > 0) std::printf("    %-20s %8.3f s %10.3f %s\n", name.c_str(), seconds, seconds * perUnit, unit);
}

/// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them: printed
/// with each figure, since the benchmarks share the machine.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

/// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

} // namespace velmora::bench
