// The caller bridge (bridge/srt_wrapper.h) as SRTSender and SRTReceiver see it.
//
// libsrt() is the real bridge; tests hand the sender a scripted one so that batching,
// trimming, back-off and the latency rule can be checked with a TestClock. All functions
// may be called from any thread; lastError()/lastErrorText() describe the calling
// thread's last failure.
#pragma once

#include "bridge/srt_wrapper.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class SRTCallerBridge {
public:
    virtual ~SRTCallerBridge() = default;

    /// What connect() answers when the peer refused the stream id as held by another
    /// connection (a media server's path that has its publisher already).
    static constexpr int streamBusy = SRT_WRAPPER_STREAM_BUSY;

    /// A connected live-mode caller socket, `streamBusy`, or -1. `latency` in microseconds.
    /// The connect is abandoned as soon as `cancelled` answers true (asked every few tens of ms).
    virtual int connect(const std::string& host, int port, int latency, const std::optional<std::string>& streamID,
                        bool isSender, std::function<bool()> cancelled) = 0;
    /// One message: bytes sent, or -1.
    virtual int send(int socket, const std::uint8_t* bytes, int length) = 0;
    /// One message: its length, 0 for no data yet, -1 on error.
    virtual int recv(int socket, std::uint8_t* buffer, int capacity) = 0;
    virtual void close(int socket) = 0;
    /// What the peer of a connected socket has yet to hand on to its reader.
    struct Backlog {
        int unacknowledged = 0; // packets sent and not yet acknowledged
        int peerLatencyMs = 0;  // how long the peer holds each packet before handing it on
    };
    /// None once the connection is gone, or when the bridge cannot tell.
    virtual std::optional<Backlog> backlog(int) { return std::nullopt; }
    virtual std::optional<srt_wrapper_stats> stats(int socket) = 0;
    virtual int lastError() = 0;
    virtual std::string lastErrorText() = 0;

    /// The bridge over libsrt.
    static std::shared_ptr<SRTCallerBridge> libsrt();
};

} // namespace velmora
