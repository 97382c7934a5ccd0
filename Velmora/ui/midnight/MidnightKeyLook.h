// What a Midnight key draws for its inputs: the rules of the key style (label colour, surface,
// outline, sizes, opacity, animation times) as a plain value, so tests check them without a
// window and the key widget only paints what this says.
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

namespace velmora {

/// The background of every key and chip.
struct MidnightKeySurfaceState {
    bool on = false;     // lit: tone glow, tone outline
    bool bright = false; // raises the outline of an unlit key
    MidnightTone tone = MidnightTone::selection;
    bool light = false; // the light strip on the top edge of a lit key

    friend bool operator==(const MidnightKeySurfaceState&, const MidnightKeySurfaceState&) = default;
};

/// A surface's outline: colour, opacity and line width.
struct MidnightOutline {
    MidnightRGB color;
    double opacity = 1;
    double width = 1;
};

/// The outline rule: tone edge 1.5 when on; selection edge at 0.55, width 1 when bright; else #303A4B.
MidnightOutline midnightOutline(const MidnightKeySurfaceState& surface);
/// Light strip mode for a lit surface with light allowed (5 program, 6 signal, 7 warning,
/// 2 selection); 0 means no strip.
int midnightLightStripMode(const MidnightKeySurfaceState& surface);

/// The four values every caller passes to the key style.
struct MidnightKeyStyle {
    bool lit = false;
    bool bright = false;
    MidnightTone tone = MidnightTone::selection;
    bool compact = false;

    friend bool operator==(const MidnightKeyStyle&, const MidnightKeyStyle&) = default;
};

/// The key's look at one moment.
struct MidnightKeyLook {
    MidnightRGB labelColor;
    MidnightKeySurfaceState surface;
    double fontSize = 12;
    double horizontalPadding = 14;
    double minimumWidth = 44;
    double minimumHeight = 54;
    double opacity = 1;
};

MidnightKeyLook midnightKeyLook(const MidnightKeyStyle& style, bool pressed, bool enabled);

/// Duration in seconds of the change to `pressed` (0.08 lighting up, 0.7 fading out); 0 with
/// reduce motion on.
double midnightPressAnimationSeconds(bool pressed, bool reduceMotion);
/// Duration of a change of `lit`: 0.18 s, 0 with reduce motion on.
double midnightLitAnimationSeconds(bool reduceMotion);

} // namespace velmora
