// The end of the workers the process keeps for all its users: a shared queue, the clock's timer
// thread, a library's own threads. Each is made at its first use and serves the whole run, so no
// caller can join it; left to the statics' destruction, it would still run while exit destroys
// what it works on. So the code that starts such a worker registers here, at the start, how it
// ends (stop and join it, or the library's own clean-up call), and the program runs those ends
// before main returns, newest first: the reverse of the starts, so that a worker ends before
// what it was started on top of (the stream tails' queue before libsrt, a writer before the
// clock that paces it).
//
// What a worker's owner serves after its end must stay safe: an ended queue runs what is still
// posted to it on the posting thread (DispatchQueue::finish()), the clock fires no more timers.
// A worker started after the ends ran (from a static destructor) is ended at once.
//
// Threads: add() from any thread; runAll() on the main thread, once the event loop and every
// object that uses the workers are gone.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora {

class DispatchQueue;

namespace processEnd {

/// Registers `end`, which stops and joins the worker that the caller has just started. `name`
/// is its thread's (a queue's label, whose tail the system shows), so that tests can tell the
/// process's workers from a component's. Runs `end` at once when the ends have already run.
void add(std::string name, std::function<void()> end);

/// Registers the end of a queue the process keeps for all its users (`queue`.finish()).
void add(DispatchQueue& queue);

/// Runs every registered end, newest first, each once (an end registered meanwhile runs at
/// once, in add()). Returns the names of the ends it ran, in their order.
std::vector<std::string> runAll();

/// True once runAll() has begun.
bool begun();

/// The names of the workers registered and not yet ended, oldest first.
std::vector<std::string> registered();

} // namespace processEnd
} // namespace velmora
