// An SRT listener on a local port that accepts any number of callers (viewers on the local
// network); owns one listener bridge handle (bridge/srt_listener.h).
//
// A viewer's end of the connection holds every message for its latency before handing it on,
// and forgets what it still holds when the listener closes: so stop() (and the destruction)
// closes the listening socket at once and hands each connected viewer's socket to the tail
// queue (SRTTailQueue), which closes it once the viewer can have handed on the stream's tail.
//
// Held by the LAN listener contribution. Threads: every operation on the handle runs on the
// serial queue "io.velmora.srt.listener"; start() and stop() wait for it and must not be
// called from it; clientCount(), boundPort() and stats() run directly when already on it.
// The bridge's accept thread is joined by stop() and on destruction; neither waits on the
// network.
#pragma once

#include "Velmora/media/srt/SRTListenerStats.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <cstdint>
#include <functional>
#include <optional>

struct srt_listener;

namespace velmora {

class SRTListener final {
public:
    /// No socket is opened until start(). `latencyMicros` in microseconds.
    SRTListener(std::uint16_t port, int latencyMicros);
    ~SRTListener();
    SRTListener(const SRTListener&) = delete;
    SRTListener& operator=(const SRTListener&) = delete;

    /// Opens, binds and listens; nothing when already started. Errors in the domain
    /// "io.velmora.transport.lan": -100 when no handle can be made, -101 when starting fails.
    Result<void> start();
    /// Closes the listening socket; each client's socket closes in the background once it has
    /// had the stream's tail.
    void stop();
    int clientCount();
    /// Sends one message (up to 1316 bytes) to every client: how many took it; -1 when not
    /// started. Runs on the listener's queue, so it never races stop().
    int send(const std::uint8_t* bytes, int length);
    /// The bound port once started (port 0 picks a free one), else the requested port.
    std::uint16_t boundPort();
    /// None before start().
    std::optional<SRTListenerStats> stats();

    /// Per-second sending rate in kbit/s; stored for the owner.
    std::function<void(int)> onKbpsUpdate;

private:
    template <class F>
    auto onQueue(F&& work)
    {
        return queue_.isCurrent() ? work() : queue_.sync(std::forward<F>(work));
    }

    // On queue_: closes the handle, handing its clients to the tail queue.
    void close();

    const std::uint16_t requestedPort_;
    const int latencyMicros_;
    srt_listener* handle_ = nullptr;             // on queue_
    std::optional<Clock::TimePoint> lastSend_; // on queue_: of the last message a client took
    DispatchQueue queue_{"io.velmora.srt.listener"};
};

} // namespace velmora
