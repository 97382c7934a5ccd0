// The seven fixed colours the camera screen, the app root, the entry screen and the viewer
// screen share (sRGB, opacity 1), each made once on first use. The one table of them: a
// screen that needs one of these colours reads it here.
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

namespace velmora {

struct CameraPalette {
    /// Near-black base of the screens.
    static const MidnightRGB& ink();
    /// Dark surface behind the camera picture and the viewer's panels.
    static const MidnightRGB& surface();
    /// Raised surfaces and hairlines.
    static const MidnightRGB& raised();
    /// Muted slate for secondary marks.
    static const MidnightRGB& muted();
    /// Live and alert red.
    static const MidnightRGB& live();
    /// Ready and selected green.
    static const MidnightRGB& ready();
    /// Warning amber.
    static const MidnightRGB& warning();
};

} // namespace velmora
