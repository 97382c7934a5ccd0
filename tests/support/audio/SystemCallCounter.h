// Counts the system calls a piece of code makes, for tests and benchmarks of real-time paths:
// the code runs on a thread of its own under a seccomp filter that refuses every call (but
// those needed to return from the trap and to end the thread) with SIGSYS, and each SIGSYS is
// counted. The refused calls do not happen, so the code must not depend on them.
#pragma once

#include <functional>

namespace velmora::test {

/// The system calls `work` made, or -1 when they cannot be counted (no seccomp filter, or a
/// sanitizer build) and `work` did not run.
long countSystemCalls(const std::function<void()>& work);

} // namespace velmora::test
