// Internal: one pw_stream made on the process's PipeWire owner (its core and loop) for every
// stream user: playback, call audio, the monitor source and capture.
//
// Threads: open() and close() from the user's thread (the GUI thread among others); neither
// takes the loop's lock nor waits for the loop thread: the stream is made, connected and
// destroyed on the owner's loop thread, in the order asked (a stream opened and closed before
// the loop got to it is made and destroyed there in turn). The user's `process`,
// `state_changed` and `param_changed` callbacks and the status report run on the loop thread
// (`process` on its data loop for real-time streams) behind a gate that close() shuts; the user
// runs work of its own on other threads behind the same gate with whileOpen(). Once close()
// returns, none of them runs, and one under way has ended; close() waits for that one at most,
// never for the loop or the daemon.
#pragma once

#include "Velmora/platform/pipewire/PipeWireOwner.h"

#include <pipewire/pipewire.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class PipeWireOwnedStream {
public:
    /// Told once, behind the gate: none when the stream first streams, else why it failed
    /// (no connection, the daemon refused it, an error state, the node went).
    using StatusHandler = std::function<void(const std::optional<std::string>& failure)>;

    PipeWireOwnedStream() = default;
    ~PipeWireOwnedStream() { close(); }
    PipeWireOwnedStream(const PipeWireOwnedStream&) = delete;
    PipeWireOwnedStream& operator=(const PipeWireOwnedStream&) = delete;

    /// Makes the stream `name` with `props` (taken) on `owner`'s core, listens with `events`
    /// (their data: `data`) and connects it in `direction` offering `format` (copied). 0 once
    /// asked for, or a negative errno when the owner has no connection. A failure on the loop
    /// thread goes to `status`, or without one is logged and leaves the stream silent.
    int open(std::shared_ptr<PipeWireOwner> owner, const std::string& name, pw_properties* props,
             const pw_stream_events& events, void* data, pw_direction direction, pw_stream_flags flags,
             const spa_pod* format, StatusHandler status = {});
    void close();

    /// The stream, for the callbacks; null when closed or not yet made.
    pw_stream* get() const;

    /// Any thread, not while open() or the destructor runs: runs `work` behind the gate unless
    /// the stream has closed; whether it ran. Not from inside a callback (the gate is held).
    bool whileOpen(const std::function<void()>& work) const;

    struct State;

private:
    std::shared_ptr<PipeWireOwner> owner_;
    std::shared_ptr<State> state_; // kept after close() for whileOpen(); replaced by open()
};

/// The owner a stream user runs on: `given` while its connection stands, else the process's.
std::shared_ptr<PipeWireOwner> ownerForStream(const std::shared_ptr<PipeWireOwner>& given);

/// Destroys `stream` and removes `listener` from it, on the thread of the loop the stream was
/// made on (its context's main loop), with nothing the stream queued left behind. libpipewire
/// hands calls that hold the stream to that loop as queued work (the process call of a stream
/// without PW_STREAM_FLAG_RT_PROCESS, "trigger done" after each cycle a driving stream ran,
/// "drained"), and destroying the stream does not take them back: one run after it reads freed
/// memory. So the stream stops first (its node leaves the data thread, which queues nothing for
/// it after), the loop then runs what is queued (an invoke from the loop's own thread runs its
/// queue before returning), and only then do the listener and the stream go. The listener
/// hears the stop's state change and any queued call.
void destroyStreamAfterQueuedCalls(pw_stream* stream, spa_hook& listener);

} // namespace velmora
