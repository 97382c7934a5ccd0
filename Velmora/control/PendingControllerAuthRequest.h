// A remote operator's control request, or the lease it became: who asked (its client id and
// the connection it asked on), with which request id, under which display name. The same
// value is the request awaiting the user's answer and the lease holder.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

struct PendingControllerAuthRequest {
    /// The request id the operator chose ("requestID" on the wire).
    std::string id;
    std::string clientId;
    /// The messaging connection the request came on. The service stamps it on every message
    /// and a sender cannot choose it, unlike its client id, which anyone holding the key may
    /// claim; the lease's commands and heartbeats must come on this connection.
    std::string connectionId;
    /// Trimmed, at most 80 characters, "Velmora Agent" when the request gave none.
    std::string name;

    bool operator==(const PendingControllerAuthRequest&) const = default;

    /// The display name of a request's "name" text, by the rule above.
    static std::string displayName(std::string_view requested);
};

} // namespace velmora
