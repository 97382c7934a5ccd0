// Internal: the connection to the PipeWire daemon shared by the provider and its streams.
#pragma once

#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireRegistryConnection.h"

#include <pipewire/pipewire.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// One Video/Source or Audio/Source node as the registry and its format list describe it.
struct PipeWireNode {
    std::uint32_t id = 0;
    CaptureMediaType mediaType = CaptureMediaType::video;
    std::map<std::string, std::string> props;
    std::vector<CaptureDeviceFormat> formats;
    bool hasTorch = false; // the node offers the camera's flash LED mode among its controls
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    CaptureDeviceRef device; // made once the formats are known; kept while they stay the same
};

struct PipeWireCaptureProvider::Core : PipeWireRegistryConnection {
    // Everything below is touched only with the loop's lock held.
    std::map<std::uint32_t, PipeWireNode> nodes;
    std::map<std::uint32_t, std::map<std::string, std::string>> devices; // Device globals' props
    std::optional<std::string> defaultAudioSource;
    /// Told when a source node appears or goes after the first enumeration (the provider's
    /// report of devices plugged in or out); empty once the provider is gone.
    std::function<void(CaptureMediaType)> onDevicesChanged;

    ~Core();
    /// The node named `name` (lock held), of `mediaType` when given; null when there is none.
    PipeWireNode* nodeNamedLocked(const std::string& name, std::optional<CaptureMediaType> mediaType = std::nullopt);
};

/// RAII for the thread loop's lock.
class PipeWireLock {
public:
    explicit PipeWireLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~PipeWireLock() { pw_thread_loop_unlock(loop_); }
    PipeWireLock(const PipeWireLock&) = delete;
    PipeWireLock& operator=(const PipeWireLock&) = delete;

private:
    pw_thread_loop* loop_;
};

/// Opens the camera or microphone stream of a node (PipeWireCaptureStreams.cpp).
std::unique_ptr<CaptureStream> openPipeWireVideo(std::shared_ptr<PipeWireCaptureProvider::Core> core,
                                                 const std::string& nodeName, const CaptureDeviceFormat& format,
                                                 MediaTime frameDuration, CaptureDeviceProvider::Sink sink);
std::unique_ptr<CaptureStream> openPipeWireAudio(std::shared_ptr<PipeWireCaptureProvider::Core> core,
                                                 const std::string& nodeName, CaptureDeviceProvider::Sink sink);

} // namespace velmora
