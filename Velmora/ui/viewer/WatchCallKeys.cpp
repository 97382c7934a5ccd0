/*
 * Turns the state of a call into the guest's keys and carries a press back to the call. Both
 * directions start with the same guest check, so outside a guest's running call there are no keys
 * and a press does nothing.
 */
#include "Velmora/ui/viewer/WatchCallKeys.h"

#include "Velmora/calls/TwoWayCamera.h"

namespace velmora {

bool isGuestCall(const TwoWayCamera& call)
{
    return call.callActive() && call.configuration() && !call.configuration()->isHost;
}

std::vector<WatchCallKey> watchCallKeys(const TwoWayCamera& call)
{
    if (!isGuestCall(call)) return {};
    using Role = WatchCallKey::Role;
    const bool hasPlayer = call.player() != nullptr;
    const bool speaking = call.speaking;
    const bool camera = call.cameraEnabled;
    // With `speaking` false and no player, the microphone key comes out as "Unmute", lit and
    // disabled.
    return {
        {Role::microphone, speaking ? "Mute" : "Unmute", speaking ? "mic.fill" : "mic.slash.fill",
         {!speaking, false, MidnightTone::warning, true}, hasPlayer, speaking ? "Mute" : "Unmute"},
        {Role::camera, "", camera ? "video.fill" : "video.slash.fill", {!camera, false, MidnightTone::warning, true},
         hasPlayer, camera ? "Turn camera off" : "Turn camera on"},
        // Leaving is always possible, with or without the call's media.
        {Role::leave, "Leave", "phone.down.fill", {false, false, MidnightTone::selection, true}, true, "Leave"},
    };
}

void pressWatchCallKey(WatchCallKey::Role role, TwoWayCamera& call)
{
    if (!isGuestCall(call)) return;
    switch (role) {
    case WatchCallKey::Role::microphone: call.toggleSpeaking(); break;
    case WatchCallKey::Role::camera:
        // Without a player the camera key is shown disabled, and a press that still arrives is
        // dropped here.
        if (call.player()) call.toggleCamera();
        break;
    // Tells the camera and ends the call's media; the lobby and the viewing stay.
    case WatchCallKey::Role::leave: call.publishLeft(); break;
    }
}

} // namespace velmora
