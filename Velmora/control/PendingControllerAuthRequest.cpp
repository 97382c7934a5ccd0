/*
 * Gives a control request its display name, falling back to a fixed one when cleaning leaves
 * nothing.
 */
#include "Velmora/control/PendingControllerAuthRequest.h"

#include "base/PeerText.h"

namespace velmora {

std::string PendingControllerAuthRequest::displayName(std::string_view requested)
{
    std::string name = cleanPeerName(requested);
    return name.empty() ? "Velmora Agent" : name;
}

} // namespace velmora
