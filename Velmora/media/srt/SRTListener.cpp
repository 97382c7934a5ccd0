#include "Velmora/media/srt/SRTListener.h"

#include "bridge/srt_listener.h"

namespace velmora {
namespace {
constexpr const char* listenerErrorDomain = "io.velmora.transport.lan";
}

SRTListener::SRTListener(std::uint16_t port, int latencyMicros) : requestedPort_(port), latencyMicros_(latencyMicros) {}

SRTListener::~SRTListener()
{
    onQueue([this] {
        srt_listener_destroy(handle_);
        handle_ = nullptr;
    });
}

Result<void> SRTListener::start()
{
    return queue_.sync([this]() -> Result<void> {
        if (handle_ != nullptr) return {};
        srt_listener* handle = srt_listener_create(requestedPort_, latencyMicros_);
        if (handle == nullptr) return Error{listenerErrorDomain, -100, "Failed to create SRT listener"};
        if (srt_listener_start(handle) != 1) {
            const std::string reason = srt_listener_last_error();
            srt_listener_destroy(handle);
            return Error{listenerErrorDomain, -101, "SRT listener start failed: " + reason};
        }
        handle_ = handle;
        return {};
    });
}

void SRTListener::stop()
{
    queue_.sync([this] {
        srt_listener_destroy(handle_);
        handle_ = nullptr;
    });
}

int SRTListener::clientCount()
{
    return onQueue([this] { return static_cast<int>(srt_listener_client_count(handle_)); });
}

int SRTListener::send(const std::uint8_t* bytes, int length)
{
    return onQueue([&] { return handle_ ? static_cast<int>(srt_listener_send(handle_, bytes, length)) : -1; });
}

std::uint16_t SRTListener::boundPort()
{
    return onQueue([this] {
        const int32_t port = srt_listener_port(handle_);
        return port >= 1 ? static_cast<std::uint16_t>(port) : requestedPort_;
    });
}

std::optional<SRTListenerStats> SRTListener::stats()
{
    return onQueue([this]() -> std::optional<SRTListenerStats> {
        if (handle_ == nullptr) return std::nullopt;
        BridgeSRTListenerStatsRaw raw{};
        srt_listener_stats(handle_, &raw);
        return SRTListenerStats{raw.clientCount, raw.avgRTTms, raw.totalLossPkts, raw.totalBytesSent};
    });
}

} // namespace velmora
