// Whether the light strip's extended-range surface draws, and how bright. The standard-range
// canvas always draws underneath; the surface only adds light above white where the display
// and the user allow it.
#pragma once

namespace velmora {

struct MidnightLightConditions {
    bool rendererAvailable = false; // an extended-range output and its pipeline exist
    double width = 0;               // view size in points
    double height = 0;
    double headroom = 1.0;          // the display's largest colour value (1.0: standard range)
    bool reduceTransparency = false;
    bool lowPower = false;
    double gain = 2.0; // brightness asked for, in multiples of standard white
};

struct MidnightLightDecision {
    bool showSurface = false;
    double intensity = 1.0; // min(headroom, gain) when shown
};

/// The surface's decision for one frame, in order: no renderer, an empty view, reduced
/// transparency or low power hide it; otherwise it shows when min(headroom, gain) > 1.
MidnightLightDecision decideMidnightLight(const MidnightLightConditions& conditions);

/// What this desktop offers: Qt 6.4 has no extended-range window output, so no renderer.
MidnightLightConditions desktopMidnightLightConditions(double width, double height, double gain);

} // namespace velmora
