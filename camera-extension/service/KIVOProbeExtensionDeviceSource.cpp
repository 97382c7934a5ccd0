/*
 * Builds one camera device from a source stream and a sink stream, and answers queries about its
 * fixed properties. The sink is handed the source stream, so the source has to be made first. Both
 * streams get the same format list and clock.
 */
#include "camera-extension/service/KIVOProbeExtensionDeviceSource.h"

namespace velmora {

KIVOProbeExtensionDeviceSource::KIVOProbeExtensionDeviceSource(const VelmoraCameraDeviceDescriptor& descriptor,
                                                               Clock& clock,
                                                               std::optional<std::filesystem::path> stateFolder)
    : descriptor_(descriptor)
{
    auto formats = makeCameraFormatList();
    // Both streams write the same keys: through one writer, the last write wins.
    auto files = std::make_shared<CameraStateFiles>(std::move(stateFolder));
    // Each stream gets a metrics object of its own, so frame counts and latency windows stay
    // separate although the file writer is shared.
    sourceStream_ = std::make_shared<KIVOProbeSourceStream>(
        formats, std::make_shared<KIVOProbeExtensionMetrics>(descriptor_.metricsNamespace, files), clock);
    sinkStream_ = KIVOProbeSinkStream::make(
        formats, sourceStream_, std::make_shared<KIVOProbeExtensionMetrics>(descriptor_.metricsNamespace, files),
        descriptor_.metricsNamespace, clock);
}

std::set<DeviceProperty> KIVOProbeExtensionDeviceSource::availableProperties()
{
    return {DeviceProperty::transportType, DeviceProperty::model, DeviceProperty::linkedCoreAudioDeviceUID};
}

std::map<DeviceProperty, std::string>
KIVOProbeExtensionDeviceSource::deviceProperties(const std::set<DeviceProperty>& requested) const
{
    // Only requested properties enter the map: an empty request gives an empty map, and a property
    // not handled below is left out without an error.
    std::map<DeviceProperty, std::string> values;
    if (requested.count(DeviceProperty::transportType)) {
        values[DeviceProperty::transportType] = std::to_string(virtualTransportType);
    }
    if (requested.count(DeviceProperty::model)) values[DeviceProperty::model] = descriptor_.model;
    if (requested.count(DeviceProperty::linkedCoreAudioDeviceUID)) {
        values[DeviceProperty::linkedCoreAudioDeviceUID] = descriptor_.linkedCoreAudioDeviceUID;
    }
    return values;
}

} // namespace velmora
