#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"

#include "camera-extension/contract/AudioDestination.h"

#include <cstdio>
#include <cstdlib>

namespace velmora {
namespace {

// The ids are constants; one that does not parse is a programming error.
Uuid fixedUuid(const char* text)
{
    auto uuid = Uuid::parse(text);
    if (!uuid) {
        std::fprintf(stderr, "VelmoraCameraDeviceDescriptor: bad id %s\n", text);
        std::abort();
    }
    return *uuid;
}

} // namespace

const VelmoraCameraDeviceDescriptor& VelmoraCameraDeviceDescriptor::compatibility()
{
    static const VelmoraCameraDeviceDescriptor descriptor{
        VelmoraCameraRole::compatibility,
        "Velmora Camera",
        fixedUuid("51EC373B-E1FB-5171-8BB2-FF6C19D2E120"),
        "Velmora AV Camera Source",
        fixedUuid("5F29F11A-93B4-5471-AC68-6D5A5C707C7E"),
        "Velmora AV Camera Sink",
        fixedUuid("9D2356DD-6895-5A8C-BD41-F976F34CA49F"),
        "io.velmora.av.camera.model",
        // The camera is linked to the one virtual microphone.
        deviceUID(AudioDestination::compatibility),
        "bridge",
    };
    return descriptor;
}

const std::vector<VelmoraCameraDeviceDescriptor>& VelmoraCameraDeviceDescriptor::all()
{
    static const std::vector<VelmoraCameraDeviceDescriptor> descriptors{compatibility()};
    return descriptors;
}

} // namespace velmora
