// What the system's media server says about the virtual devices: the camera and microphone
// nodes it publishes. The look-ups of VelmoraCameraDestination read it; the production
// directory asks PipeWire, tests hand in a fixed list.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct VirtualDeviceEntry {
    std::uint32_t id = 0;
    /// The device's UID (PipeWire's node name); none when it cannot be read.
    std::optional<std::string> uid;
    /// The maker the node reports; none when it reports none.
    std::optional<std::string> manufacturer;
    /// Whether a client is reading the device right now.
    bool running = false;
};

class VirtualDeviceDirectory {
public:
    virtual ~VirtualDeviceDirectory() = default;
    /// Video source nodes, in the server's order.
    virtual Result<std::vector<VirtualDeviceEntry>> cameraDevices() = 0;
    /// Audio source nodes, in the server's order.
    virtual Result<std::vector<VirtualDeviceEntry>> audioDevices() = 0;

    /// The directory the look-ups use: the one installed with setShared(), else the user's
    /// PipeWire daemon (one connection per look-up).
    static std::shared_ptr<VirtualDeviceDirectory> shared();
    /// Installs `directory` for every later look-up (tests); null goes back to PipeWire.
    static void setShared(std::shared_ptr<VirtualDeviceDirectory> directory);
};

} // namespace velmora
