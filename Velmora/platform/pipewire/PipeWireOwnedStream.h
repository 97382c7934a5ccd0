// Internal: one pw_stream made on the process's PipeWire owner (its core and loop) for the
// playback, call-audio and monitor users.
//
// Threads: open() and close() from the user's thread; they take the owner's loop lock. The
// stream's callbacks run on the owner's loop thread (or its data loop for real-time streams).
// close() destroys the stream under the loop's lock, which removes it from the data loop and
// waits for a callback under way: no callback runs after it returns.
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
    /// (their data: `data`) and connects it in `direction` offering `format`. 0, or a
    /// negative errno.
    int open(std::shared_ptr<PipeWireOwner> owner, const std::string& name, pw_properties* props,
             const pw_stream_events& events, void* data, pw_direction direction, pw_stream_flags flags,
             const spa_pod* format);
    void close();

    /// The stream, for the callbacks; null when closed.
    pw_stream* get() const { return stream_; }

private:
    std::shared_ptr<PipeWireOwner> owner_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

/// The owner a stream user runs on: `given` while its connection stands, else the process's.
std::shared_ptr<PipeWireOwner> ownerForStream(const std::shared_ptr<PipeWireOwner>& given);

} // namespace velmora
