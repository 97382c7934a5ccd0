/*
 * Makes one device source per camera descriptor, in the descriptors' order, all sharing one clock
 * and each given its own copy of the state folder.
 */
#include "camera-extension/service/KIVOProbeExtensionProviderSource.h"

namespace velmora {

KIVOProbeExtensionProviderSource::KIVOProbeExtensionProviderSource(Clock& clock,
                                                                   std::optional<std::filesystem::path> stateFolder)
{
    for (const auto& descriptor : VelmoraCameraDeviceDescriptor::all()) {
        deviceSources_.push_back(std::make_unique<KIVOProbeExtensionDeviceSource>(descriptor, clock, stateFolder));
    }
}

} // namespace velmora
