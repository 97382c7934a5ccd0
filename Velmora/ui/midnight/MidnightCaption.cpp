/*
 * Upper-cases a copy of the title byte by byte.
 */
#include "Velmora/ui/midnight/MidnightChoice.h"

#include <cctype>

namespace velmora {

std::string midnightCaption(const std::string& title)
{
    std::string out = title;
    // toupper() is undefined for most negative values, hence the unsigned cast.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace velmora
