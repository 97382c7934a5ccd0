#include "Velmora/control/PendingControllerAuthRequest.h"

#include "Velmora/control/MessageValues.h"

namespace velmora {

std::string PendingControllerAuthRequest::displayName(std::string_view requested)
{
    const std::string trimmed = trimmedText(requested);
    if (trimmed.empty()) return "Velmora Agent";
    return prefixCharacters(trimmed, 80);
}

} // namespace velmora
