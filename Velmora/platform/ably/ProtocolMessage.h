// One frame of the realtime protocol: what the client and the service send each other.
#pragma once

#include "Velmora/platform/ably/Message.h"
#include "Velmora/platform/ably/PresenceMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ably {

/// An error as the protocol carries it ({code, statusCode, message}).
struct ErrorInfo {
    long code = 0;
    int statusCode = 0;
    std::string message;
    bool operator==(const ErrorInfo&) const = default;
};

struct ProtocolMessage {
    enum class Action {
        heartbeat = 0, ack = 1, nack = 2, connect = 3, connected = 4, disconnect = 5, disconnected = 6,
        close = 7, closed = 8, error = 9, attach = 10, attached = 11, detach = 12, detached = 13,
        presence = 14, message = 15, sync = 16, auth = 17,
    };
    enum Flag : std::int64_t { hasPresence = 1, hasBacklog = 2, resumed = 4 };

    Action action = Action::heartbeat;
    std::int64_t flags = 0;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> msgSerial;
    std::string id;
    std::string channel;
    std::string channelSerial;
    std::string connectionId;
    std::int64_t timestamp = 0;
    std::optional<ErrorInfo> error;
    /// CONNECTED only: clientId, connectionKey, maxIdleInterval, connectionStateTtl, ...
    std::optional<nlohmann::json> connectionDetails;
    std::vector<Message> messages;
    std::vector<PresenceMessage> presence;

    /// A message of `action`, optionally on a channel, every other field empty.
    static ProtocolMessage of(Action action, std::string channel = {})
    {
        ProtocolMessage m;
        m.action = action;
        m.channel = std::move(channel);
        return m;
    }

    bool hasFlag(Flag f) const { return (flags & f) != 0; }
    bool operator==(const ProtocolMessage&) const = default;

    /// The highest action number the protocol defines.
    static constexpr std::int64_t maxAction = 17;
};

/// The name of an action for log lines ("ATTACHED").
const char* actionName(ProtocolMessage::Action action);

} // namespace velmora::ably
