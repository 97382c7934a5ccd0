// Tells whether some painting leans on Qt's global thread pool. Qt 6.4's raster engine splits a
// blend of many spans over the global pool and waits for it on the painting thread; a paint on
// the GUI thread must not (a pool thread to start, or a busy machine, stalls the window).
#pragma once

#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::test {

/// Runs `paint` on the calling thread while the global pool's only thread is held busy. A paint
/// that hands work to the pool waits until the hold is let go: the hold is let go when the
/// paint returns, or after `patience` (then the paint finishes with the pool's help). Returns
/// whether the paint finished without the pool.
inline bool paintsWithoutThePool(const std::function<void()>& paint, std::chrono::seconds patience = std::chrono::seconds(20))
{
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->waitForDone();
    pool->setMaxThreadCount(1);
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    bool painted = false;
    bool waitedForThePool = false;
    pool->start([&] {
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, patience, [&] { return painted; })) waitedForThePool = true;
        release = true;
        changed.notify_all();
    });
    paint();
    {
        std::lock_guard lock(mutex);
        painted = true;
        changed.notify_all();
    }
    watch.join();
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
    return !waitedForThePool;
}

} // namespace velmora::test
