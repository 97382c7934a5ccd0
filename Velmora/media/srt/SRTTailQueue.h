// The sockets of stopped SRT streams still delivering their tails. The receiving end of an SRT
// connection holds every packet for its latency before handing it on, and forgets what it still
// holds when the sending side closes: so a stopping sender hands its socket here, and it stays
// open in the background until the peer has acknowledged everything and the latency and a
// second's grace have passed since the last send (at most a bound derived from the latency);
// then it closes. Serves the caller (one socket a stream) and the LAN listener (one a viewer).
//
// Threads: everything runs on the serial queue "io.velmora.srt.tail"; keep() and
// closeStream() may be called from any other thread and never wait on the network. The shared
// instance is made at its first use, which must come after libsrt started (its bridge made),
// so that it goes first at the process's end: its end waits for every tail to close (each by
// its deadline) before the queue, and then libsrt, go.
#pragma once

#include "Velmora/media/srt/SRTCallerBridge.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/UnfinishedWork.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class SRTTailQueue final {
public:
    /// The process-wide queue.
    static SRTTailQueue& shared();

    /// Takes over `socket`, whose last message the library took at `lastSend` (none: nothing
    /// was sent): closes it at once when its peer can have nothing left to hand on (nothing
    /// sent, or the connection gone), else once it has handed on its tail. `owner` ("SRTSender")
    /// and `streamID` name it in the log lines. True when the socket was kept open.
    bool keep(std::shared_ptr<SRTCallerBridge> bridge, int socket, std::optional<Clock::TimePoint> lastSend,
              Clock& clock, std::string owner, std::string streamID);
    /// Closes at once the tails `owner` kept for `streamID`; `why` ends their log line.
    void closeStream(std::string_view owner, std::string_view streamID, std::string_view why);

    ~SRTTailQueue();
    SRTTailQueue(const SRTTailQueue&) = delete;
    SRTTailQueue& operator=(const SRTTailQueue&) = delete;

private:
    struct Tail;
    SRTTailQueue() = default;
    // Waits for the open tails (each by its deadline), closes what is left, ends the worker.
    void end();
    void watch(const std::shared_ptr<Tail>& tail);
    void close(const std::shared_ptr<Tail>& tail, const std::string& line);

    UnfinishedWork tally_;
    std::vector<std::shared_ptr<Tail>> open_; // on queue_
    DispatchQueue queue_{"io.velmora.srt.tail"};
};

} // namespace velmora
