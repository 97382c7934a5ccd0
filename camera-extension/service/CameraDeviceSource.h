// One virtual camera: its format list, its source and sink stream objects, and the device
// properties clients read (virtual transport, model, linked microphone). Built once at
// start-up and never rebuilt. Owns both streams; the sink refers to the source weakly.
#pragma once

#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "camera-extension/service/CameraSinkStream.h"
#include "camera-extension/service/CameraSourceStream.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velmora {

enum class DeviceProperty { transportType, model, linkedAudioDeviceUID };

/// The transport type of a virtual device, 'virt'.
inline constexpr std::uint32_t virtualTransportType = 0x76697274;

class CameraDeviceSource {
public:
    /// `stateFolder` overrides where the metrics go (tests).
    explicit CameraDeviceSource(const VelmoraCameraDeviceDescriptor& descriptor,
                                            Clock& clock = Clock::system(),
                                            std::optional<std::filesystem::path> stateFolder = std::nullopt);

    const VelmoraCameraDeviceDescriptor& descriptor() const { return descriptor_; }
    const std::shared_ptr<CameraSourceStream>& sourceStream() const { return sourceStream_; }
    const std::shared_ptr<CameraSinkStream>& sinkStream() const { return sinkStream_; }

    static std::set<DeviceProperty> availableProperties();
    /// The requested ones among the three; the transport type as its decimal value.
    std::map<DeviceProperty, std::string> deviceProperties(const std::set<DeviceProperty>& requested) const;
    /// Accepted and ignored.
    Result<void> setDeviceProperties(const std::map<DeviceProperty, std::string>&) { return {}; }

private:
    VelmoraCameraDeviceDescriptor descriptor_;
    std::shared_ptr<CameraSourceStream> sourceStream_;
    std::shared_ptr<CameraSinkStream> sinkStream_;
};

} // namespace velmora
