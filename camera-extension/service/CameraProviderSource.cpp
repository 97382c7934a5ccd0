/*
 * Fills the provider's device list at construction, one device source per camera descriptor, in
 * descriptor order.
 */
#include "camera-extension/service/CameraProviderSource.h"

namespace velmora {

CameraProviderSource::CameraProviderSource(Clock& clock,
                                                                   std::optional<std::filesystem::path> stateFolder)
{
    for (const auto& descriptor : VelmoraCameraDeviceDescriptor::all()) {
        // `stateFolder` is not moved: a further descriptor's device would need it too.
        deviceSources_.push_back(std::make_unique<CameraDeviceSource>(descriptor, clock, stateFolder));
    }
}

} // namespace velmora
