// The virtual microphone a virtual camera is linked to; the installer and the audio helper
// carry the same list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

enum class KIVOAudioDestination { compatibility = 0 };

/// 0 gives `compatibility`; any other value none.
std::optional<KIVOAudioDestination> kivoAudioDestinationFromRawValue(int rawValue);
int rawValue(KIVOAudioDestination destination);
const std::vector<KIVOAudioDestination>& allKIVOAudioDestinations();
/// The UID of the microphone the audio plug-in publishes ("io.velmora.av.audio.input").
std::string deviceUID(KIVOAudioDestination destination);
/// "Velmora Audio".
std::string displayName(KIVOAudioDestination destination);

} // namespace velmora
