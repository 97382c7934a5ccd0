/*
 * Turns a key's style and its pressed and enabled state into colours and numbers, drawing nothing
 * and keeping no state; midnightOutline and midnightLightStripMode choose from the kind of surface
 * state midnightKeyLook fills.
 */
#include "Velmora/ui/midnight/MidnightKeyLook.h"

#include "Velmora/ui/midnight/MidnightColor.h"

namespace velmora {

MidnightOutline midnightOutline(const MidnightKeySurfaceState& s)
{
    // Tested before bright, so a key both bright and on takes its own tone's edge, not the
    // selection tone's.
    if (s.on)
        return {edge(s.tone), 1.0, 1.5};
    if (s.bright)
        return {edge(MidnightTone::selection), 0.55, 1.0};
    return {MidnightRGB::fromPacked(0x303A4B), 1.0, 1.0};
}

int midnightLightStripMode(const MidnightKeySurfaceState& s)
{
    if (!s.light || !s.on)
        return 0;
    switch (s.tone) {
    case MidnightTone::program: return 5;
    case MidnightTone::signal: return 6;
    case MidnightTone::warning: return 7;
    case MidnightTone::selection: break;
    }
    return 2;
}

MidnightKeyLook midnightKeyLook(const MidnightKeyStyle& style, bool pressed, bool enabled)
{
    MidnightKeyLook look;
    look.labelColor = (style.lit || pressed || style.bright) ? color(style.tone) : MidnightColor::secondaryText();
    // Bright alone colours the label but leaves the surface off.
    look.surface = {style.lit || pressed, style.bright, style.tone, true};
    look.fontSize = style.compact ? 10 : 12;
    look.horizontalPadding = style.compact ? 8 : 14;
    look.minimumWidth = 44;
    look.minimumHeight = style.compact ? 44 : 54;
    look.opacity = enabled ? 1.0 : 0.45;
    return look;
}

double midnightPressAnimationSeconds(bool pressed, bool reduceMotion)
{
    // Zero makes MidnightKeyButton::animateTo set the level at once, with no animation started.
    if (reduceMotion)
        return 0;
    return pressed ? 0.08 : 0.7;
}

double midnightLitAnimationSeconds(bool reduceMotion) { return reduceMotion ? 0 : 0.18; }

} // namespace velmora
