// One presence event or one present member of a channel.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::ably {

struct PresenceMessage {
    /// The wire numbers of the protocol.
    enum class Action { absent = 0, present = 1, enter = 2, leave = 3, update = 4 };

    Action action = Action::present;
    std::string id;
    std::string clientId;
    std::string connectionId;
    std::int64_t timestamp = 0;
    nlohmann::json data; // decoded for callers, encoded on the wire (see Message)
    std::string encoding;

    /// Identifies a member: one client id on one connection.
    std::string memberKey() const { return connectionId + ":" + clientId; }
    /// The action of a wire number; none for numbers the protocol does not define.
    static std::optional<Action> actionFromNumber(std::int64_t n);

    bool operator==(const PresenceMessage&) const = default;
};

} // namespace velmora::ably
