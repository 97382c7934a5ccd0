// What the open-voice key shows for its controller's state, and what each key does: the talk
// key, or once the line is open the mute, camera and leave keys. No state of its own.
#pragma once

#include "Velmora/ui/midnight/MidnightKeyLook.h"
#include "Velmora/ui/midnight/OpenVoiceControl.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct MidnightVoiceKey {
    enum class Role { talk, mute, camera, leave };
    Role role;
    std::string text;   // label text ("" for a symbol-only key)
    std::string symbol; // system symbol name
    MidnightKeyStyle style;
    bool enabled = true;
    std::string accessibilityLabel;
    std::string accessibilityHint;
};

struct MidnightOpenVoiceLayout {
    std::optional<std::string> caption;    // the status panel, when the controller has a status
    std::vector<MidnightVoiceKey> keys;     // talk key alone, or the line row
    std::optional<std::string> processing; // note under the line row
};

MidnightOpenVoiceLayout midnightOpenVoiceLayout(const OpenVoiceState& state);

/// The action of a key, against the controller.
void pressMidnightVoiceKey(MidnightVoiceKey::Role role, OpenVoiceControl& voice, const std::string& name,
                           SRTPlayer* player);

} // namespace velmora
