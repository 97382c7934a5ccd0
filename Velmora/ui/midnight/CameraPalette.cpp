/*
 * Holds the colour values as fractions from 0 to 1 and hands them out by reference, which stays
 * valid until the process's statics are destroyed.
 */
#include "Velmora/ui/midnight/CameraPalette.h"

namespace velmora {

// Function-local statics: each colour is made once, thread-safely, on first read.
const MidnightRGB& CameraPalette::ink()
{
    static const MidnightRGB c{0.031, 0.039, 0.055};
    return c;
}
const MidnightRGB& CameraPalette::surface()
{
    static const MidnightRGB c{0.051, 0.067, 0.09};
    return c;
}
const MidnightRGB& CameraPalette::raised()
{
    // As bytes, about 26, 32, 48: 0.125 times 255 is 31.9.
    static const MidnightRGB c{0.102, 0.125, 0.188};
    return c;
}
const MidnightRGB& CameraPalette::muted()
{
    static const MidnightRGB c{0.29, 0.353, 0.439};
    return c;
}
const MidnightRGB& CameraPalette::live()
{
    // About 255, 45, 58 as bytes.
    static const MidnightRGB c{1.0, 0.176, 0.227};
    return c;
}
const MidnightRGB& CameraPalette::ready()
{
    static const MidnightRGB c{0.0, 0.902, 0.463};
    return c;
}
const MidnightRGB& CameraPalette::warning()
{
    static const MidnightRGB c{1.0, 0.671, 0.0};
    return c;
}

} // namespace velmora
