// Shared by the benchmarks: CPU time of this process and of finished children.
#pragma once

#include <sys/resource.h>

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

} // namespace velmora::bench
