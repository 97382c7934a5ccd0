// The main queue: where controllers, views and observable state live.
//
// In a program the event loop installs an executor (the Qt shell posts to its event loop);
// until one is installed, posted work waits in a pump that the main thread drains, which
// is how tests run main-thread code without an event loop.
#pragma once

#include "base/Clock.h"

#include <chrono>
#include <functional>

namespace velmora {

class MainQueue {
public:
    using Executor = std::function<void(std::function<void()>)>;

    /// Runs `work` on the main thread, after everything posted before it. Thread-safe.
    static void post(std::function<void()> work);
    /// Runs `work` on the main thread after `delay` on `clock`.
    static void postAfter(Clock::Duration delay, std::function<void()> work, Clock& clock = Clock::system());

    /// True on the main thread (the thread that started the process, or the one given to setExecutor).
    static bool isMainThread();

    /// Hands all future posts to `executor`, which must run them on the thread calling this.
    /// Work already waiting in the pump is handed over first. An empty executor goes back to the pump.
    static void setExecutor(Executor executor);

    /// Pump only: runs every task waiting now (and those they post) on the calling thread.
    /// Returns how many ran.
    static std::size_t drain();

    /// Pump only: runs tasks as they arrive until `done()` holds or `timeout` of real time
    /// has passed; done() is also checked every few milliseconds without a post. Returns
    /// whether done() held. For tests that wait on real services.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

} // namespace velmora
