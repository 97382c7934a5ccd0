/*
 * Ties each destination to the fixed strings that identify its devices and its ring file, then
 * resolves those strings against the devices present. The naming functions are plain switches with
 * no state. The look-ups ask the shared device directory on every call and remember nothing here,
 * so an id describes the moment of the call and has to be looked up again if the device may have
 * come back under another one.
 */
#include "Velmora/avfeed/VelmoraCameraDestination.h"

#include "Velmora/avfeed/VirtualDeviceDirectory.h"
#include "audio-helper/AudioRingMapping.h"
#include "base/PrivateRuntimeFolder.h"

namespace velmora {

std::string rawValue(VelmoraCameraDestination destination)
{
    switch (destination) {
    case VelmoraCameraDestination::compatibility: return "compatibility";
    case VelmoraCameraDestination::program: return "program";
    case VelmoraCameraDestination::preview: return "preview";
    }
    // Reached only by a value outside the three enumerators, such as a cast integer.
    return "compatibility";
}

std::optional<VelmoraCameraDestination> velmoraCameraDestinationFromRawValue(std::string_view raw)
{
    // Compares against rawValue() instead of keeping a second table, so both directions agree. A
    // new enumerator is found only once it is in allVelmoraCameraDestinations too.
    for (auto destination : allVelmoraCameraDestinations) {
        if (rawValue(destination) == raw) return destination;
    }
    return std::nullopt;
}

std::string cameraDisplayName(VelmoraCameraDestination destination)
{
    switch (destination) {
    case VelmoraCameraDestination::compatibility: return "Velmora Camera";
    case VelmoraCameraDestination::program: return "Velmora Program";
    case VelmoraCameraDestination::preview: return "Velmora Preview";
    }
    return "Velmora Camera";
}

std::string cameraDeviceUID(VelmoraCameraDestination destination)
{
    switch (destination) {
    case VelmoraCameraDestination::compatibility: return "51EC373B-E1FB-5171-8BB2-FF6C19D2E120";
    case VelmoraCameraDestination::program: return "B53D63B2-8D34-4F60-B912-6454E5F4EA14";
    case VelmoraCameraDestination::preview: return "94320EFE-A9A4-4914-B8B3-8403AD85B8D0";
    }
    return {};
}

std::string sinkStreamName(VelmoraCameraDestination destination)
{
    // The general rule would give "Velmora Camera Sink" here, which is not this sink's name; for
    // program it gives "Velmora Program Sink".
    if (destination == VelmoraCameraDestination::compatibility) return "Velmora AV Camera Sink";
    return cameraDisplayName(destination) + " Sink";
}

std::string microphoneDeviceUID(VelmoraCameraDestination destination)
{
    switch (destination) {
    case VelmoraCameraDestination::compatibility: return "io.velmora.av.audio.input";
    case VelmoraCameraDestination::program: return "io.velmora.kivo-studio.audio.program";
    case VelmoraCameraDestination::preview: return "io.velmora.kivo-studio.audio.preview";
    }
    return {};
}

std::string audioRingFileName(VelmoraCameraDestination destination)
{
    switch (destination) {
    case VelmoraCameraDestination::compatibility: return AudioRingMapping::fileName;
    case VelmoraCameraDestination::program: return "kivo-studio-audio-ring-program.bin";
    case VelmoraCameraDestination::preview: return "kivo-studio-audio-ring-preview.bin";
    }
    return AudioRingMapping::fileName;
}

Result<std::filesystem::path> audioRingFilePath(VelmoraCameraDestination destination)
{
    // A folder error is passed on as it is. Success says only where the ring file belongs, since
    // its existence is not checked.
    auto folder = velmoraAVRuntimeFolder();
    if (!folder) return folder.error();
    return *folder / audioRingFileName(destination);
}

Result<std::uint32_t> virtualCameraDeviceID(VelmoraCameraDestination destination)
{
    auto devices = VirtualDeviceDirectory::shared()->cameraDevices();
    if (!devices) return VelmoraOutputError(devices.error().message);
    const std::string uid = cameraDeviceUID(destination);
    for (const auto& device : *devices) {
        // Nodes that report no UID are skipped, and the comparison is case-sensitive.
        if (device.uid && *device.uid == uid) return device.id;
    }
    std::string text = cameraDisplayName(destination);
    text += " not found (expected PipeWire node ";
    text += uid;
    text += ").";
    return VelmoraOutputError(std::move(text));
}

namespace {

std::optional<VirtualDeviceEntry> audioDevice(VelmoraCameraDestination destination)
{
    auto devices = VirtualDeviceDirectory::shared()->audioDevices();
    if (!devices) return std::nullopt;
    const std::string uid = microphoneDeviceUID(destination);
    for (const auto& device : *devices) {
        // Both UID and maker must match. A node with the right UID but another or no maker is
        // passed over and the search goes on to the next.
        if (device.uid && *device.uid == uid && device.manufacturer &&
            *device.manufacturer == velmoraMicrophoneManufacturer) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::uint32_t> audioDeviceID(VelmoraCameraDestination destination)
{
    auto device = audioDevice(destination);
    if (!device) return std::nullopt;
    return device->id;
}

bool isAudioDeviceRunning(VelmoraCameraDestination destination)
{
    auto device = audioDevice(destination);
    // Does its own look-up, so the answer may belong to a later moment than an id fetched just
    // before.
    return device && device->running;
}

} // namespace velmora
