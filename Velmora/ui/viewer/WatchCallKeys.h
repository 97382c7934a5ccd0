// The keys of the call a viewer joined as the guest, as the viewer screen shows them while the
// call runs: the call's microphone ("Mute" / "Unmute"), its camera, and "Leave", which ends the
// call only (the viewing goes on). The microphone and camera keys read and look as the camera
// screen's call keys do (lit red while off) and are disabled while the call has no player.
// No state of its own: the keys follow the call.
#pragma once

#include "Velmora/ui/midnight/MidnightKeyLook.h"

#include <string>
#include <vector>

namespace velmora {

class TwoWayCamera;

struct WatchCallKey {
    enum class Role { microphone, camera, leave };
    Role role;
    std::string text;   // label text ("" for a symbol-only key)
    std::string symbol; // system symbol name
    MidnightKeyStyle style;
    bool enabled = true;
    std::string accessibleName;

    bool operator==(const WatchCallKey& o) const
    {
        return role == o.role && text == o.text && symbol == o.symbol && style.lit == o.style.lit &&
               style.bright == o.style.bright && style.tone == o.style.tone && style.compact == o.style.compact &&
               enabled == o.enabled && accessibleName == o.accessibleName;
    }
};

/// This side is the guest of a running call.
bool isGuestCall(const TwoWayCamera& call);
/// The keys, in order; none outside a guest's running call.
std::vector<WatchCallKey> watchCallKeys(const TwoWayCamera& call);
/// What a key does to the call.
void pressWatchCallKey(WatchCallKey::Role role, TwoWayCamera& call);

} // namespace velmora
