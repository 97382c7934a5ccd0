// The three pairs of virtual devices the app can feed (a camera and a microphone each) and
// everything that tells them apart: the camera's UID and sink name, the microphone's UID,
// the audio ring file the microphone reads and the audio helper's slot. Only
// `compatibility` has devices on this system; the look-ups of the others find nothing.
#pragma once

#include "Velmora/avfeed/VelmoraOutputError.h"
#include "base/Error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class VelmoraCameraDestination { compatibility = 0, program = 1, preview = 2 };

inline constexpr std::array<VelmoraCameraDestination, 3> allVelmoraCameraDestinations{
    VelmoraCameraDestination::compatibility, VelmoraCameraDestination::program, VelmoraCameraDestination::preview};

/// "compatibility", "program", "preview"; also the suffix of the outputs' queue labels.
std::string rawValue(VelmoraCameraDestination destination);
/// The exact, case-sensitive raw value; anything else gives none.
std::optional<VelmoraCameraDestination> velmoraCameraDestinationFromRawValue(std::string_view raw);

/// 0, 1, 2: also the audio helper's slot.
inline int index(VelmoraCameraDestination destination) { return static_cast<int>(destination); }
std::string cameraDisplayName(VelmoraCameraDestination destination);
std::string cameraDeviceUID(VelmoraCameraDestination destination);
std::string sinkStreamName(VelmoraCameraDestination destination);
std::string microphoneDeviceUID(VelmoraCameraDestination destination);
/// The ring file's name inside the private runtime folder.
std::string audioRingFileName(VelmoraCameraDestination destination);
/// The ring file in the private runtime folder ($XDG_RUNTIME_DIR/velmora-av, made 0700).
Result<std::filesystem::path> audioRingFilePath(VelmoraCameraDestination destination);

/// The maker every virtual microphone must report.
inline constexpr const char* velmoraMicrophoneManufacturer = "Velmora";

/// The camera node of the destination, by exact UID; the first match in the server's order.
/// Fails with the directory's error, or with "<name> not found (expected PipeWire node <uid>).".
Result<std::uint32_t> virtualCameraDeviceID(VelmoraCameraDestination destination);
/// The microphone node of the destination: the first with the exact UID and the maker
/// "Velmora". Any failure gives none.
std::optional<std::uint32_t> audioDeviceID(VelmoraCameraDestination destination);
/// Whether a client is recording from the destination's microphone; false when it is absent.
bool isAudioDeviceRunning(VelmoraCameraDestination destination);

} // namespace velmora
