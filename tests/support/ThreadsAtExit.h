// Counts the process's threads at exit, for tests of a program's end: every thread a program
// starts is joined (or owned by something that joins it) before its statics go, so none runs
// while exit destroys what it works on.
#pragma once

#include "base/ThreadsAtExit.h"

#include <chrono>
#include <string>
#include <vector>

namespace velmora::test {

/// The names of this process's threads other than the calling one (/proc/self/task).
using velmora::otherThreads;

/// Makes the process's exit fail while a thread other than the exiting one runs: exit runs its
/// handlers newest first, so, called right before exit(), the check runs as exit begins (a
/// thread just ending gets a moment to go). The names go to stderr ("threads alive at exit:
/// ...") and the status is 3. The dispatch queues' thread starter, which the process keeps by
/// design and which touches nothing exit destroys, does not count.
void failExitWhileThreadsRun();

/// For a component's end: the threads running now that were not in `before` (an otherThreads()
/// taken before the component started; counted one for one), once each has had up to `grace`
/// to go. The workers the process keeps until its end (ProcessEnd.h), which a component's first
/// use may start, do not count: what is left is a thread the component started and did not
/// join. Threads whose names start with one of `sharedBy` (a library's own, serving every user
/// in the process, a test's stand-in among them) do not count either.
std::vector<std::string> threadsLeftSince(const std::vector<std::string>& before,
                                          const std::vector<std::string>& sharedBy = {},
                                          std::chrono::milliseconds grace = std::chrono::seconds(5));

/// Whether no thread of this name is left once it has had up to `grace` to go: a thread just
/// joined may still be in the system's last steps of its exit for a moment (a QThread's wait()
/// returns before its system thread ends). `name` is cut to the 15 characters the kernel keeps.
bool threadGone(const std::string& name, std::chrono::milliseconds grace = std::chrono::seconds(5));

} // namespace velmora::test
