// A fixed set of worker threads that split one job into parts and run them at once, kept for
// the life of the owner so a per-frame job does not start and end threads every frame.
//
// Owned by a converter that runs a job per frame (PQVideoConverter). Threads: run() is called
// from one thread at a time and returns when every part has run; the calling thread takes the
// first part itself. The workers wait on a condition between jobs and end in the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class ParallelRows {
public:
    /// Starts `threads` - 1 workers (none for 1 or less).
    explicit ParallelRows(int threads);
    ~ParallelRows();
    ParallelRows(const ParallelRows&) = delete;
    ParallelRows& operator=(const ParallelRows&) = delete;

    /// Runs part(0) .. part(parts - 1), at most threads() at once, and returns when all are done.
    void run(int parts, const std::function<void(int part)>& part);
    /// The most parts that run at once: the workers and the caller.
    int threads() const { return int(workers_.size()) + 1; }

private:
    void work();

    std::mutex mutex_; // guards everything below but workers_
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* job_ = nullptr;
    int parts_ = 0;
    int nextPart_ = 0;     // the next part to hand out
    int unfinished_ = 0;   // parts handed out or waiting, not yet finished
    std::uint64_t round_ = 0; // counts jobs, so a worker takes part in each one once
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace velmora
