/*
 * Lists the PipeWire nodes of a media class, with an unreachable daemon or a lost connection
 * reported as an error rather than as an empty list.
 */
#include "Velmora/platform/pipewire/PipeWireNodeDirectory.h"

#include "Velmora/platform/pipewire/PipeWireOwner.h"

namespace velmora {

Result<std::vector<PipeWireNodeSnapshot>> PipeWireNodeDirectory::nodes(const PipeWireOwner& owner,
                                                                       const std::string& mediaClass)
{
    if (!owner.connected()) return Error{"io.velmora.pipewire", 1, "PipeWire connection lost: " + owner.error()};
    return owner.nodes(mediaClass);
}

Result<std::vector<MediaNodeSnapshot>> mediaNodes(const std::string& mediaClass)
{
    auto owner = PipeWireOwner::installed();
    // Checked before the dereference below, since nodes() takes a reference.
    if (!owner) return Error{"io.velmora.pipewire", 1, "PipeWire daemon unreachable"};
    return PipeWireNodeDirectory::nodes(*owner, mediaClass);
}

} // namespace velmora
