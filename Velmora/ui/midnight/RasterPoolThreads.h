// Qt's raster engine hands big blends, image conversions and smooth scales to Qt's global thread
// pool and waits for them on the painting thread. The pool makes its threads when work arrives,
// on the thread that hands the work over (for a paint, the GUI thread: a stack to map and a
// clone, milliseconds on a busy machine), and lets each go after 30 s idle, so an idle window
// pays for them again at its next big paint. Here the pool's threads are made once, from a
// queue's thread, and kept for the whole run.
#pragma once

#include <functional>

class QThreadPool;

namespace velmora {

/// Makes `pool` keep its threads forever (from this call) and makes as many as it may run
/// (its maxThreadCount) on a thread of its own, not the calling one; returns at once. `ready`
/// runs on that thread once they are made. Call it on the thread that owns `pool`; the app
/// calls it once at start with Qt's global pool.
void startRasterPoolThreads(QThreadPool& pool, std::function<void()> ready = {});

} // namespace velmora
