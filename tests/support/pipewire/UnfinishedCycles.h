// Cycles of a PipeWire graph that its driver had not finished when the next one started, as
// the daemon's own profiler reports them. On a busy machine the audio server may not wake a
// node in time (its log then says "client too slow"): when that node drives the graph, the
// nodes it feeds get silence for that cycle, whatever the node itself did. A test that judges
// the gaps in what a reader got counts these beside the gaps its own code accounts for.
//
// Threads: the profiler's reports arrive on a PipeWire thread loop of the object's own; the
// counts may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::test {

class UnfinishedCycles {
public:
    /// Watches the cycles of the graph the node `driverName` drives, on the PipeWire the
    /// process's environment names (a PrivatePipeWire's, while one lives).
    explicit UnfinishedCycles(std::string driverName);
    ~UnfinishedCycles();
    UnfinishedCycles(const UnfinishedCycles&) = delete;
    UnfinishedCycles& operator=(const UnfinishedCycles&) = delete;

    /// Whether the daemon's profiler answers.
    bool connected() const;
    /// Cycles reported so far that the driver had not finished when the next one started.
    int count() const { return unfinished_; }
    /// When the latest cycle reported started (CLOCK_MONOTONIC nanoseconds; 0 before any): the
    /// profiler reports in batches, about once a second.
    std::uint64_t latestCycleStart() const { return latest_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<int> unfinished_{0};
    std::atomic<std::uint64_t> latest_{0};
};

} // namespace velmora::test
