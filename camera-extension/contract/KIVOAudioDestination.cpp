/*
 * Converts between the microphone choice and its integer, and supplies its UID and name as
 * constants that do not depend on the argument.
 */
#include "camera-extension/contract/KIVOAudioDestination.h"

namespace velmora {

std::optional<KIVOAudioDestination> kivoAudioDestinationFromRawValue(int value)
{
    if (value == 0) return KIVOAudioDestination::compatibility;
    return std::nullopt;
}

int rawValue(KIVOAudioDestination destination) { return static_cast<int>(destination); }

const std::vector<KIVOAudioDestination>& allKIVOAudioDestinations()
{
    // Built on first use and kept until exit, so the returned reference stays valid.
    static const std::vector<KIVOAudioDestination> cases{KIVOAudioDestination::compatibility};
    return cases;
}

std::string deviceUID(KIVOAudioDestination) { return "io.velmora.av.audio.input"; }

std::string displayName(KIVOAudioDestination) { return "Velmora Audio"; }

} // namespace velmora
