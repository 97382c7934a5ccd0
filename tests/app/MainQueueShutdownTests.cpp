// The app's exit with main-queue work still posted: a dropped task holding the last
// reference to something that posts as it goes (as a closing messaging socket does) must not
// deadlock the Qt application's destruction. Each case runs in a child process, which an
// alarm ends should it hang, so a deadlock fails the test instead of stalling the suite.
#include "Velmora/app/MainQueueShutdown.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

// Posts to `target` as it is destroyed, like a socket reporting its closing state.
struct PostsWhenDestroyed {
    QObject* target;
    ~PostsWhenDestroyed() { QCoreApplication::postEvent(target, new QEvent(QEvent::User)); }
};

TEST(MainQueueShutdown, WorkLeftPostedAtExitIsDroppedWithoutDeadlockingTheApplication)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60); // a deadlocked child ends here, and the status says so
        static int argc = 1;
        static char name[] = "main-queue-shutdown";
        static char* argv[] = {name, nullptr};
        QObject socket; // outlives the application, as the app's objects may
        {
            QCoreApplication application(argc, argv);
            auto held = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{&socket});
            // Posted after the loop stopped: never runs, and holds the last reference.
            QMetaObject::invokeMethod(&application, [held] {}, Qt::QueuedConnection);
            held.reset();
            dropPendingMainQueueWork();
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the application hung at exit (signal " << WTERMSIG(status) << ")";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace velmora
