// Counts the process's threads at exit, for tests of a program's end: every thread a program
// starts is joined (or owned by something that joins it) before its statics go, so none runs
// while exit destroys what it works on.
#pragma once

#include "base/ThreadsAtExit.h"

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

} // namespace velmora::test
