/*
 * Keeps one bridge handle and the time of the last message a client took, both touched only on the
 * listener's serial queue. start() stores the handle once it is listening, send() updates the
 * time, and close(), reached from stop() and the destructor, passes that time with the remaining
 * client sockets to the tail queue.
 */
#include "Velmora/media/srt/SRTListener.h"

#include "Velmora/media/LogIdentity.h"
#include "Velmora/media/srt/SRTCallerBridge.h"
#include "Velmora/media/srt/SRTTailQueue.h"
#include "base/Format.h"
#include "base/Log.h"
#include "bridge/srt_listener.h"

#include <cstdlib>

namespace velmora {
namespace {
constexpr const char* listenerErrorDomain = "io.velmora.transport.lan";
}

SRTListener::SRTListener(std::uint16_t port, int latencyMicros) : requestedPort_(port), latencyMicros_(latencyMicros) {}

SRTListener::~SRTListener()
{
    // Uses onQueue() rather than a plain sync, which would wait for itself if the last owner let
    // go on this queue.
    onQueue([this] { close(); });
}

void SRTListener::close()
{
    // Makes closing repeatable: the destructor after a stop() finds no handle and does nothing.
    if (handle_ == nullptr) return;
    int32_t* clients = nullptr;
    // The client sockets and the port have to be read out before the handle is destroyed; the tail
    // queue and the log line still need them.
    const std::size_t count = srt_listener_stop_handing_over(handle_, &clients);
    const std::string port = strprintf(":%d", srt_listener_port(handle_));
    srt_listener_destroy(handle_);
    handle_ = nullptr;
    int kept = 0;
    // The tail queue is made at the first stop with viewers, after libsrt started (with the
    // handle), so that the process's end waits for the tails before libsrt's clean-up.
    for (std::size_t i = 0; i < count; ++i)
        kept += SRTTailQueue::shared().keep(SRTCallerBridge::libsrt(), clients[i], lastSend_, Clock::system(),
                                            "SRTListener", port)
                    ? 1
                    : 0;
    // Only the array is released here, not the sockets listed in it.
    std::free(clients);
    if (kept > 0)
        log::line(identified(strprintf("[SRTListener] stopped; %d viewer(s) keep their connection for the tail", kept),
                             port));
    lastSend_.reset();
}

Result<void> SRTListener::start()
{
    return queue_.sync([this]() -> Result<void> {
        if (handle_ != nullptr) return {};
        srt_listener* handle = srt_listener_create(requestedPort_, latencyMicros_);
        if (handle == nullptr) return Error{listenerErrorDomain, -100, "Failed to create SRT listener"};
        if (srt_listener_start(handle) != 1) {
            // Copied into a string before the destroy call, so the error text outlives the handle.
            const std::string reason = srt_listener_last_error();
            srt_listener_destroy(handle);
            return Error{listenerErrorDomain, -101, "SRT listener start failed: " + reason};
        }
        // Set only after success, so a failed start leaves the listener unstarted and start() can
        // be tried again.
        handle_ = handle;
        lastSend_.reset();
        return {};
    });
}

void SRTListener::stop()
{
    queue_.sync([this] { close(); });
}

int SRTListener::clientCount()
{
    return onQueue([this] { return static_cast<int>(srt_listener_client_count(handle_)); });
}

int SRTListener::send(const std::uint8_t* bytes, int length)
{
    return onQueue([&] {
        if (!handle_) return -1;
        const int taken = static_cast<int>(srt_listener_send(handle_, bytes, length));
        // A message nobody took (0 or a negative result) leaves the earlier time standing.
        if (taken > 0) lastSend_ = Clock::system().now();
        return taken;
    });
}

std::uint16_t SRTListener::boundPort()
{
    return onQueue([this] {
        const int32_t port = srt_listener_port(handle_);
        // Before a port is bound, a listener made with port 0 therefore answers 0.
        return port >= 1 ? static_cast<std::uint16_t>(port) : requestedPort_;
    });
}

std::optional<SRTListenerStats> SRTListener::stats()
{
    return onQueue([this]() -> std::optional<SRTListenerStats> {
        if (handle_ == nullptr) return std::nullopt;
        BridgeSRTListenerStatsRaw raw{};
        srt_listener_stats(handle_, &raw);
        // Filled by position, so the order must match the fields of SRTListenerStats.
        return SRTListenerStats{raw.clientCount, raw.avgRTTms, raw.totalLossPkts, raw.totalBytesSent};
    });
}

} // namespace velmora
