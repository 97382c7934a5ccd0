// Internal: the connection to the PipeWire daemon shared by the provider and its streams.
#pragma once

#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "Velmora/platform/pipewire/PipeWireProperties.h"

#include <pipewire/pipewire.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct PipeWireCaptureProvider::Core {
    std::shared_ptr<PipeWireOwner> owner;
    std::uint64_t observer = 0;

    // Guards devices, known, onDevicesChanged and onLost.
    std::mutex mutex;
    /// The device made for each node name, kept while its formats and torch stay the same.
    std::map<std::string, CaptureDeviceRef> devices;
    /// The source nodes of the last settled graph, by media type (for the hot-plug report).
    std::map<CaptureMediaType, std::set<std::string>> known;
    /// Told when a source node appears or goes after the first enumeration (the provider's
    /// report of devices plugged in or out); empty once the provider is gone.
    std::function<void(CaptureMediaType)> onDevicesChanged;
    /// Told (on the owner's loop thread) when the owner's connection is lost; empty once the
    /// provider has moved on from this core or is gone.
    std::function<void()> onLost;

    ~Core();
    /// The properties of the node named `name` (of `mediaType` when given), from the cache.
    std::optional<std::map<std::string, std::string>> nodeProps(const std::string& name,
                                                                std::optional<CaptureMediaType> mediaType = std::nullopt) const;
};

/// Opens the camera or microphone stream of a node (PipeWireCaptureStreams.cpp): at once,
/// the stream coming up on the owner's loop; null when the owner has lost its connection.
std::unique_ptr<CaptureStream> openPipeWireVideo(std::shared_ptr<PipeWireCaptureProvider::Core> core,
                                                 const std::string& nodeName, const CaptureDeviceFormat& format,
                                                 MediaTime frameDuration, CaptureDeviceProvider::Sink sink);
std::unique_ptr<CaptureStream> openPipeWireAudio(std::shared_ptr<PipeWireCaptureProvider::Core> core,
                                                 const std::string& nodeName, CaptureDeviceProvider::Sink sink);

} // namespace velmora
