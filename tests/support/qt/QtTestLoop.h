// A Qt event loop for tests: creates the process's QCoreApplication, runs the main queue on it
// (MainQueue::setExecutor), and lets a test wait for a condition with a deadline.
#pragma once

#include <chrono>
#include <functional>

namespace velmora::testing {

class QtTestLoop {
public:
    /// Once per process, on the main thread; later calls do nothing.
    static void install();
    /// Runs the main queue on the process's application, which the caller made (a
    /// QApplication on a display, say); install() does this for the one it makes.
    static void runMainQueue();
    /// Runs the event loop until `done()` holds or `timeout` of real time has passed.
    /// Returns done().
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

} // namespace velmora::testing
