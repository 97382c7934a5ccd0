/*
 * Work given to the main queue becomes a queued Qt event, so it waits for an event loop to turn;
 * runUntil() turns one and polls its condition from a timer inside it.
 */
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/ApplicationEnd.h"

#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>

namespace velmora::testing {

void QtTestLoop::install()
{
    // This also skips runMainQueue(), so a caller with its own application must call that itself.
    if (QCoreApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt keeps references to argc and argv, so they must outlive this call.
    static int argc = 1;
    static char name[] = "velmora-test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    test::endApplicationAfterTheTests();
    runMainQueue();
}

void QtTestLoop::runMainQueue()
{
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
}

bool QtTestLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    install();
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool result = false;
    // Check after every few milliseconds of events; the loop sleeps in between.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        // The condition is tested before the deadline, so one met on the last, late tick still
        // counts.
        if (done()) {
            result = true;
            loop.quit();
        } else if (std::chrono::steady_clock::now() >= deadline) {
            loop.quit();
        }
    });
    check.start(std::chrono::milliseconds(2));
    loop.exec();
    return result;
}

} // namespace velmora::testing
