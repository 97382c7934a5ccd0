// The threads a process still runs as it exits. Every thread the app starts is joined (or
// owned by something that joins it) before its statics go, so none runs while exit destroys
// what it works on; the app's end and the tests of it check this with these functions.
//
// Threads: any thread; each call reads /proc/self/task afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

/// The names of this process's threads other than the calling one.
std::vector<std::string> otherThreads();

/// The threads other than the calling one that still run after `grace` (a thread just joined
/// may still be in the system's last steps of its exit), less those the process keeps by
/// design and which touch nothing exit destroys (the dispatch queues' thread starter).
std::vector<std::string> threadsLeftRunning(std::chrono::milliseconds grace);

/// For the app's tests: when $VELMORA_THREADS_AT_EXIT_FILE names a file, writes the names of
/// the threads still running as exit begins to it, one a line (an empty file: none). Called
/// right before main returns: exit runs its handlers newest first, so the listing comes
/// before any static object goes.
void reportThreadsAtExitWhenAsked();

} // namespace velmora
