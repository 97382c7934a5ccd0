// Internal: one pw_stream made on the process's PipeWire owner (its core and loop) for the
// playback, call-audio and monitor users.
//
// Threads: open() and close() from the user's thread (the GUI thread among others); neither
// takes the loop's lock nor waits for the loop thread: the stream is made, connected and
// destroyed on the owner's loop thread, in the order asked. The user's `process` callback runs
// on the loop thread (or its data loop for real-time streams) behind a gate that close()
// shuts: once close() returns no callback runs, and one under way has ended. Only `process`
// is forwarded.
#pragma once

#include "Velmora/platform/pipewire/PipeWireOwner.h"

#include <pipewire/pipewire.h>

#include <memory>
#include <string>

namespace velmora {

class PipeWireOwnedStream {
public:
    PipeWireOwnedStream() = default;
    ~PipeWireOwnedStream() { close(); }
    PipeWireOwnedStream(const PipeWireOwnedStream&) = delete;
    PipeWireOwnedStream& operator=(const PipeWireOwnedStream&) = delete;

    /// Makes the stream `name` with `props` (taken) on `owner`'s core, listens with `events`
    /// (their data: `data`) and connects it in `direction` offering `format` (copied). 0 once
    /// asked for, or a negative errno when the owner has no connection. A failure on the loop
    /// thread (the daemon refusing the stream) is logged and leaves the stream silent.
    int open(std::shared_ptr<PipeWireOwner> owner, const std::string& name, pw_properties* props,
             const pw_stream_events& events, void* data, pw_direction direction, pw_stream_flags flags,
             const spa_pod* format);
    void close();

    /// The stream, for the callbacks; null when closed or not yet made.
    pw_stream* get() const;

    struct State;

private:
    std::shared_ptr<PipeWireOwner> owner_;
    std::shared_ptr<State> state_;
};

/// The owner a stream user runs on: `given` while its connection stands, else the process's.
std::shared_ptr<PipeWireOwner> ownerForStream(const std::shared_ptr<PipeWireOwner>& given);

} // namespace velmora
