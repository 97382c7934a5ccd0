/*
 * Splits a job by a shared counter: the caller and the workers each take nextPart_ under mutex_,
 * then run that part with the mutex released, so a quick thread simply takes more parts. A new
 * round_ value wakes the workers for a job. unfinished_ tells the caller when it may return.
 */
#include "Velmora/media/codec/ParallelRows.h"

namespace velmora {

ParallelRows::ParallelRows(int threads)
{
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ParallelRows::~ParallelRows()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ParallelRows::run(int parts, const std::function<void(int part)>& part)
{
    if (parts <= 0) return;
    if (workers_.empty() || parts == 1) {
        for (int i = 0; i < parts; ++i) part(i);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &part;
        parts_ = parts;
        nextPart_ = 1; // part 0 is the caller's
        unfinished_ = parts;
        ++round_;
    }
    wake_.notify_all();
    part(0);
    std::unique_lock lock(mutex_);
    --unfinished_;
    // Parts no worker has taken yet run here too: a busy machine may be slow to wake them.
    while (nextPart_ < parts_) {
        const int i = nextPart_++;
        lock.unlock();
        part(i);
        lock.lock();
        --unfinished_;
    }
    // A worker may still be inside a part after the last one is handed out, and job_ points at the
    // caller's function, so run() must not return before the count is zero.
    done_.wait(lock, [this] { return unfinished_ == 0; });
    job_ = nullptr;
}

void ParallelRows::work()
{
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        // job_ stays set while the last parts finish; without the round test a worker with nothing
        // left to take would spin here.
        wake_.wait(lock, [&] { return stopping_ || (round_ != seen && job_ != nullptr); });
        if (stopping_) return;
        seen = round_;
        while (job_ != nullptr && nextPart_ < parts_) {
            const int i = nextPart_++;
            const auto* job = job_;
            lock.unlock();
            (*job)(i);
            lock.lock();
            if (--unfinished_ == 0) done_.notify_one();
        }
    }
}

} // namespace velmora
