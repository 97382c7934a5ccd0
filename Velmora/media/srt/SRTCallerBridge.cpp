#include "Velmora/media/srt/SRTCallerBridge.h"

#include "base/ProcessEnd.h"
#include "bridge/srt_startup.h"

namespace velmora {
namespace {

class LibSRTCallerBridge final : public SRTCallerBridge {
public:
    // libsrt starts with the bridge, not at its first connect: its cleanup at exit then comes
    // after the end of everything its users make later, such as the receivers' tally of
    // threads still finishing a connect. Started at a first connect instead, a stop made
    // before any thread reached libsrt left that tally to end after the cleanup, and the
    // cleanup freed sockets a stopped receiver's connect was still closing.
    LibSRTCallerBridge() { srt_bridge_startup(); }

    int connect(const std::string& host, int port, int latency, const std::optional<std::string>& streamID,
                bool isSender, std::function<bool()> cancelled) override
    {
        auto ask = [](void* context) { return (*static_cast<std::function<bool()>*>(context))() ? 1 : 0; };
        return srt_wrapper_connect_cancellable(host.c_str(), port, latency, streamID ? streamID->c_str() : nullptr,
                                               isSender ? 1 : 0, cancelled ? +ask : nullptr, &cancelled);
    }
    int send(int socket, const std::uint8_t* bytes, int length) override
    {
        return srt_wrapper_send(socket, bytes, length);
    }
    int recv(int socket, std::uint8_t* buffer, int capacity) override
    {
        return srt_wrapper_recv(socket, buffer, capacity);
    }
    void close(int socket) override { srt_wrapper_close(socket); }
    std::optional<Backlog> backlog(int socket) override
    {
        Backlog b;
        if (srt_wrapper_get_backlog(socket, &b.unacknowledged, &b.peerLatencyMs) != 0) return std::nullopt;
        return b;
    }
    std::optional<srt_wrapper_stats> stats(int socket) override
    {
        srt_wrapper_stats s{};
        if (srt_wrapper_get_stats(socket, &s) != 0) return std::nullopt;
        return s;
    }
    int lastError() override { return srt_wrapper_last_error(); }
    std::string lastErrorText() override { return srt_wrapper_last_error_str(); }
};

} // namespace

std::shared_ptr<SRTCallerBridge> SRTCallerBridge::libsrt()
{
    static const auto bridge = [] {
        auto made = std::make_shared<LibSRTCallerBridge>();
        // The library's collector thread ("SRT:GC") ends with the process's workers (by the
        // library's own cleanup), after those made
        // since (the stream tails' queue, the receivers' tally), which may still use it.
        processEnd::add("SRT:GC", [] { srt_bridge_cleanup(); });
        return made;
    }();
    return bridge;
}

} // namespace velmora
