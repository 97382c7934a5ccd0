// The identity of the virtual camera: its name, the ids of the device and its two streams,
// its model and the microphone it is linked to. Producers find the camera by the device id
// and its sink by name; camera clients see the source. None of it ever changes.
#pragma once

#include "camera-extension/contract/Uuid.h"

#include <string>
#include <vector>

namespace velmora {

enum class VelmoraCameraRole { compatibility };

struct VelmoraCameraDeviceDescriptor {
    VelmoraCameraRole role = VelmoraCameraRole::compatibility;
    std::string localizedName;
    Uuid deviceID;
    std::string sourceStreamName;
    Uuid sourceStreamID;
    std::string sinkStreamName;
    Uuid sinkStreamID;
    std::string model;
    std::string linkedAudioDeviceUID;
    std::string metricsNamespace;

    /// The one camera there is; built once, safely against concurrent first use.
    static const VelmoraCameraDeviceDescriptor& compatibility();
    /// Every camera the service publishes: only `compatibility()`.
    static const std::vector<VelmoraCameraDeviceDescriptor>& all();

    /// The camera's UID as producers and clients see it: `deviceID` in canonical upper case.
    std::string uid() const { return deviceID.uuidString(); }
};

} // namespace velmora
