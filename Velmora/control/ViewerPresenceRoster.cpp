/*
 * Compares the new member list with the stored one by key, then stores it and returns the
 * differences as notices.
 */
#include "Velmora/control/ViewerPresenceRoster.h"

#include "base/PeerText.h"

namespace velmora {

std::vector<std::string> ViewerPresenceRoster::replaceMembers(std::map<std::string, std::string> newMembers)
{
    for (auto& [key, name] : newMembers) name = cleanPeerName(name);
    std::vector<std::string> notices;
    for (const auto& [key, name] : members)
        if (!name.empty() && !newMembers.contains(key)) notices.push_back(name + " left");
    for (const auto& [key, name] : newMembers) {
        if (name.empty()) continue;
        const auto old = members.find(key);
        // A stored empty name counts as absent, so "" becoming "Ana" gives "Ana joined".
        if (old == members.end() || old->second.empty()) notices.push_back(name + " joined");
    }
    members = std::move(newMembers);
    return notices;
}

} // namespace velmora
