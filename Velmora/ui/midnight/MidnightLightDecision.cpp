/*
 * Turns a view's conditions into a show-or-hide answer with an intensity. The desktop's conditions
 * carry no renderer, so they end at the first test.
 */
#include "Velmora/ui/midnight/MidnightLightDecision.h"

#include <algorithm>

namespace velmora {

MidnightLightDecision decideMidnightLight(const MidnightLightConditions& c)
{
    if (!c.rendererAvailable)
        return {};
    // The negated comparison makes a NaN size count as empty too.
    if (!(c.width > 0) || !(c.height > 0))
        return {};
    if (c.reduceTransparency || c.lowPower)
        return {};
    const double intensity = std::min(c.headroom, c.gain);
    if (!(intensity > 1.0))
        return {};
    return {true, intensity};
}

MidnightLightConditions desktopMidnightLightConditions(double width, double height, double gain)
{
    MidnightLightConditions c;
    c.rendererAvailable = false;
    c.width = width;
    c.height = height;
    c.gain = gain;
    return c;
}

} // namespace velmora
