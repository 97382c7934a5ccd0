// The viewers present on the camera channel, by member key (connection id ":" client id, so
// one person on two connections counts twice) with their trimmed display names, and the
// "joined" / "left" notices a new member list gives.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmora {

struct ViewerPresenceRoster {
    std::map<std::string, std::string> members;

    /// Replaces the members (names trimmed) and returns the notices, in order: "<name> left"
    /// for each named member gone, then "<name> joined" for each member new or newly named,
    /// each group in ascending key order. A rename of a named member says nothing.
    std::vector<std::string> replaceMembers(std::map<std::string, std::string> newMembers);
};

} // namespace velmora
