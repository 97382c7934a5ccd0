// The virtual microphone a virtual camera is linked to; the installer and the audio helper
// carry the same list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

enum class AudioDestination { compatibility = 0 };

/// 0 gives `compatibility`; any other value none.
std::optional<AudioDestination> audioDestinationFromRawValue(int rawValue);
int rawValue(AudioDestination destination);
const std::vector<AudioDestination>& allAudioDestinations();
/// The UID of the microphone the audio plug-in publishes ("io.velmora.av.audio.input").
std::string deviceUID(AudioDestination destination);
/// "Velmora Audio".
std::string displayName(AudioDestination destination);

} // namespace velmora
