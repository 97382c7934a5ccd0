/*
 * Builds the two streams of one virtual camera around a shared format list, and answers property
 * queries from the descriptor copied at construction. The streams are made once in the
 * constructor, while deviceProperties() only reads and so needs no lock.
 */
#include "camera-extension/service/CameraDeviceSource.h"

namespace velmora {

CameraDeviceSource::CameraDeviceSource(const VelmoraCameraDeviceDescriptor& descriptor,
                                                               Clock& clock,
                                                               std::optional<std::filesystem::path> stateFolder)
    : descriptor_(descriptor)
{
    auto formats = makeCameraFormatList();
    // Both streams write the same keys: through one writer, the last write wins.
    auto files = std::make_shared<CameraStateFiles>(std::move(stateFolder));
    sourceStream_ = std::make_shared<CameraSourceStream>(
        formats, std::make_shared<CameraMetrics>(descriptor_.metricsNamespace, files), clock);
    // Made second because it is handed the finished source stream. Its metrics object is its own,
    // but writes through the same files object as the source's.
    sinkStream_ = CameraSinkStream::make(
        formats, sourceStream_, std::make_shared<CameraMetrics>(descriptor_.metricsNamespace, files),
        descriptor_.metricsNamespace, clock);
}

std::set<DeviceProperty> CameraDeviceSource::availableProperties()
{
    return {DeviceProperty::transportType, DeviceProperty::model, DeviceProperty::linkedAudioDeviceUID};
}

std::map<DeviceProperty, std::string>
CameraDeviceSource::deviceProperties(const std::set<DeviceProperty>& requested) const
{
    // Holds only what was asked for: an empty request gives an empty map.
    std::map<DeviceProperty, std::string> values;
    if (requested.count(DeviceProperty::transportType)) {
        // The values are strings, so 0x76697274 is returned as "1986622068".
        values[DeviceProperty::transportType] = std::to_string(virtualTransportType);
    }
    if (requested.count(DeviceProperty::model)) values[DeviceProperty::model] = descriptor_.model;
    if (requested.count(DeviceProperty::linkedAudioDeviceUID)) {
        values[DeviceProperty::linkedAudioDeviceUID] = descriptor_.linkedAudioDeviceUID;
    }
    return values;
}

} // namespace velmora
