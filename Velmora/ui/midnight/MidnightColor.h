// The four fixed colours of the Midnight look, each made once on first read (thread-safe).
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

namespace velmora {

struct MidnightColor {
    /// Primary text on Midnight surfaces.
    static const MidnightRGB& primaryText();
    /// Captions, small labels, the close glyph, unlit key labels.
    static const MidnightRGB& secondaryText();
    /// The neutral light strip and points of an unknown channel.
    static const MidnightRGB& paleBlue();
    /// Channel 4 points and the solid red light.
    static const MidnightRGB& softRed();
};

} // namespace velmora
