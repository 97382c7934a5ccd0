// One named message on a channel, as a subscriber receives it and as the wire carries it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace velmora::ably {

struct Message {
    std::string id;
    std::string name;
    std::string clientId;
    std::string connectionId;
    std::int64_t timestamp = 0; // milliseconds since 1970, set by the service
    /// Decoded for subscribers (a JSON object for every message of this system); on the wire
    /// the encoded form that `encoding` describes.
    nlohmann::json data;
    std::string encoding;

    bool operator==(const Message&) const = default;
};

} // namespace velmora::ably
