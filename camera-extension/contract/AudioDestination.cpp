/*
 * Converts the audio destination to and from its integer value and supplies its fixed strings; the
 * UID and name ignore their argument, so a further enumerator would share them.
 */
#include "camera-extension/contract/AudioDestination.h"

namespace velmora {

std::optional<AudioDestination> audioDestinationFromRawValue(int value)
{
    // An unknown number, such as 1, yields none rather than an invalid enumerator.
    if (value == 0) return AudioDestination::compatibility;
    return std::nullopt;
}

int rawValue(AudioDestination destination) { return static_cast<int>(destination); }

const std::vector<AudioDestination>& allAudioDestinations()
{
    static const std::vector<AudioDestination> cases{AudioDestination::compatibility};
    return cases;
}

std::string deviceUID(AudioDestination) { return "io.velmora.av.audio.input"; }

std::string displayName(AudioDestination) { return "Velmora Audio"; }

} // namespace velmora
