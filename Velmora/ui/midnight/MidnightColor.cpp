#include "Velmora/ui/midnight/MidnightColor.h"

namespace velmora {

// Function-local statics: each colour has its own once-token and lives until exit.
const MidnightRGB& MidnightColor::primaryText()
{
    static const MidnightRGB value{0.83, 0.87, 0.93};
    return value;
}

const MidnightRGB& MidnightColor::secondaryText()
{
    static const MidnightRGB value{0.58, 0.63, 0.71};
    return value;
}

const MidnightRGB& MidnightColor::paleBlue()
{
    static const MidnightRGB value{0.86, 0.92, 1.0};
    return value;
}

const MidnightRGB& MidnightColor::softRed()
{
    static const MidnightRGB value{1.0, 0.56, 0.63};
    return value;
}

} // namespace velmora
