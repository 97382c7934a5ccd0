// How the app's threads share the CPU when there is not enough of it.
//
// The media work (encoding, decoding, converting and scaling pictures) runs on threads of the
// background class: on a busy machine they give way to the GUI thread, the audio threads and
// the network, which wait for a CPU far less often then. Media threads still get what the
// others leave, which is nearly all of it: the GUI thread wants a few milliseconds per frame.
// On Linux the class is the thread's own scheduling policy (SCHED_BATCH: a waking background
// thread does not preempt a running one) and a nice value 5 above the process's; both are per
// thread and pass to every thread it starts afterwards, the codecs' own workers included. An
// unprivileged thread cannot return to the normal class: a thread enters it for good.
//
// Threads: any thread; each call concerns the calling thread only.
#pragma once

namespace velmora {

enum class ThreadPriority {
    normal,     // the process's own: the GUI thread, audio, network and control work
    background, // media work that yields to the rest (see above)
};

/// Puts the calling thread (and the threads it starts from now on) in `priority`'s class.
/// `normal` leaves the thread as it is. Failing (a kernel without the policy) leaves the
/// thread in its class: the work runs the same, only with no precedence for the others.
void setCurrentThreadPriority(ThreadPriority priority);

/// The calling thread's class: background once it runs at a lower priority than the process
/// began with.
ThreadPriority currentThreadPriority();

} // namespace velmora
