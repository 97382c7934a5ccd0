// One viewer's request to join a two-way call, identified by its id.
#pragma once

#include <string>

namespace velmora {

struct ConversationJoinRequest {
    std::string id;     // a UUID string chosen by the requester
    std::string sender; // the requester's client id
    std::string name;   // display name
    bool camera = false;
    bool operator==(const ConversationJoinRequest&) const = default;
};

} // namespace velmora
