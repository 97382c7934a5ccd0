#include "Velmora/ui/midnight/RasterPoolThreads.h"

#include "base/DispatchQueue.h"

#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

// The pool makes a new thread only while none of its threads waits for work, so each task holds
// its thread until every task has one. Should the pool not reach that many (its limit lowered
// meanwhile, a thread that could not start), the tasks let go after a while rather than hold
// the pool's threads, and every paint waiting on them, for ever.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;   // guarded by mutex
    bool open = false; // guarded by mutex
};

constexpr auto longestHold = std::chrono::seconds(10);

} // namespace

void startRasterPoolThreads(QThreadPool& pool, std::function<void()> ready)
{
    // Negative: idle threads never expire.
    pool.setExpiryTimeout(-1);
    const int threads = pool.maxThreadCount();
    // The queue's worker comes from the process's thread starter, so this thread starts none;
    // the last task of the queue lets the queue go, on the queue's own thread.
    auto queue = std::make_shared<DispatchQueue>("velmora.ui.raster-pool");
    queue->async([queue, &pool, threads, ready = std::move(ready)]() mutable {
        auto gate = std::make_shared<Gate>();
        for (int i = 0; i < threads; ++i) {
            pool.start([gate] {
                std::unique_lock lock(gate->mutex);
                ++gate->arrived;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
            });
        }
        {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait_for(lock, longestHold, [&] { return gate->arrived >= threads; });
            gate->open = true;
            gate->changed.notify_all();
        }
        if (ready) ready();
        queue.reset();
    });
}

} // namespace velmora
