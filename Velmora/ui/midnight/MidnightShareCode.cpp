#include "Velmora/ui/midnight/MidnightShareCode.h"

namespace velmora {

std::string midnightDisplayCode(const std::string& code)
{
    // Six characters as the code's user sees them; the codes are ASCII digits.
    if (code.size() != 6)
        return code;
    return code.substr(0, 3) + " " + code.substr(3);
}

std::string midnightShareMessage(const std::string& code)
{
    return "Watch me live on Velmora \u00B7 code " + midnightDisplayCode(code);
}

std::string midnightLiveCodeCaption(bool live)
{
    return live ? "YOU\u2019RE LIVE \u00B7 SHARE CODE" : "READY \u00B7 SHARE CODE";
}

} // namespace velmora
