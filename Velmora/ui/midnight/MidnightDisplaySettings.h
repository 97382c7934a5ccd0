// The desktop's motion and transparency wishes as the Midnight views read them. The desktop
// offers reduce motion through the settings portal (org.gnome.desktop.interface
// "enable-animations", false meaning reduce); where it offers nothing, both stay off.
#pragma once

#include <optional>

namespace velmora {

struct MidnightDisplaySettings {
    bool reduceMotion = false;
    bool reduceTransparency = false; // no desktop setting maps to it: always off here

    /// From the portal's "enable-animations" value, when the desktop has one.
    static MidnightDisplaySettings fromDesktop(std::optional<bool> enableAnimations)
    {
        MidnightDisplaySettings settings;
        settings.reduceMotion = enableAnimations.has_value() && !*enableAnimations;
        return settings;
    }
};

} // namespace velmora
