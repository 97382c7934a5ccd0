/*
 * Maps the controller's state to the keys on show, and a key's role back to calls on the
 * controller. Nothing is kept between calls: a toggle reads the state again when pressed, not the
 * one the key was drawn from.
 */
#include "Velmora/ui/midnight/MidnightOpenVoiceKeys.h"

namespace velmora {

MidnightOpenVoiceLayout midnightOpenVoiceLayout(const OpenVoiceState& s)
{
    MidnightOpenVoiceLayout layout;
    layout.caption = s.status;
    using Role = MidnightVoiceKey::Role;
    // Joined wins over available and connecting. With neither joined nor available there are no
    // keys, and just the status caption can remain.
    if (s.joined) {
        const MidnightTone muteTone = s.muted ? MidnightTone::warning : MidnightTone::program;
        layout.keys.push_back({Role::mute, "", s.muted ? "mic.slash.fill" : "mic.fill", {true, false, muteTone, true},
                               true, s.muted ? "Unmute" : "Mute", ""});
        if (s.cameraAvailable)
            layout.keys.push_back({Role::camera, "", s.cameraOn ? "video.fill" : "video.slash.fill",
                                   {s.cameraOn, false, MidnightTone::program, true}, true,
                                   s.cameraOn ? "Turn camera off" : "Turn camera on", ""});
        layout.keys.push_back({Role::leave, "Leave", "phone.down.fill", {false, false, MidnightTone::selection, true},
                               true, "Leave", "Closes your microphone to the camera."});
        layout.processing = s.processing;
    } else if (s.available) {
        const std::string text = s.connecting ? "Connecting" : "Talk";
        // While connecting, the key keeps its role but is disabled, so a second click cannot join
        // again.
        layout.keys.push_back({Role::talk, text, "waveform", {false, true, MidnightTone::selection, true},
                               !s.connecting, text, "Opens your microphone to the camera until you leave."});
    }
    return layout;
}

void pressMidnightVoiceKey(MidnightVoiceKey::Role role, OpenVoiceControl& voice, const std::string& name,
                           SRTPlayer* player)
{
    switch (role) {
    case MidnightVoiceKey::Role::talk: voice.join(name, player); break;
    case MidnightVoiceKey::Role::mute:
        // Flips the controller's present value; applyMuted takes no argument, so the new value has
        // to be set before it.
        voice.setMuted(!voice.state().muted);
        voice.applyMuted();
        break;
    case MidnightVoiceKey::Role::camera: voice.setCameraOn(!voice.state().cameraOn); break;
    case MidnightVoiceKey::Role::leave: voice.leave(); break;
    }
}

} // namespace velmora
