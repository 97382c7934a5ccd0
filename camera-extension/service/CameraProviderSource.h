// The camera service's top object: one device object per camera descriptor (there is one),
// and the provider's one property, its manufacturer. Built once by the program's entry point
// and kept for the life of the process.
#pragma once

#include "camera-extension/service/CameraDeviceSource.h"

#include <memory>
#include <vector>

namespace velmora {

class CameraProviderSource {
public:
    static constexpr const char* manufacturer = "Velmora";

    explicit CameraProviderSource(Clock& clock = Clock::system(),
                                              std::optional<std::filesystem::path> stateFolder = std::nullopt);

    const std::vector<std::unique_ptr<CameraDeviceSource>>& deviceSources() const { return deviceSources_; }

    /// Every client may connect; connections change nothing here.
    bool connectClient(const CameraClient&) { return true; }
    void disconnectClient(const CameraClient&) {}
    /// Accepted and ignored.
    Result<void> setProviderProperties() { return {}; }

private:
    std::vector<std::unique_ptr<CameraDeviceSource>> deviceSources_;
};

} // namespace velmora
