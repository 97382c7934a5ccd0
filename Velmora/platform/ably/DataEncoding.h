// Message data on the wire: JSON objects and arrays travel as JSON text with the encoding
// "json" (in both wire formats, as the service and the official clients expect); an encoding
// names the steps applied, the last one outermost ("json/utf-8/base64").
#pragma once

#include "Velmora/platform/ably/ProtocolMessage.h"

#include <nlohmann/json.hpp>

#include <string>

namespace velmora::ably {

struct DataEncoding {
    nlohmann::json data;
    std::string encoding;

    /// The wire form of a value.
    static DataEncoding encode(const nlohmann::json& value);
    /// Undoes the steps it knows (json, utf-8, base64) from the outermost in; an unknown or
    /// failing step stops there and stays in `encoding`, so the caller sees undecoded data.
    static DataEncoding decode(nlohmann::json data, const std::string& encoding);

    /// Entry `index` of a received frame's messages or presence, as callers see it: the
    /// fields the frame gives once for all (id, connection id, timestamp) filled in, and its
    /// data decoded.
    template <class M>
    static M received(const ProtocolMessage& frame, std::size_t index, M m)
    {
        if (m.id.empty() && !frame.id.empty()) m.id = frame.id + ":" + std::to_string(index);
        if (m.connectionId.empty()) m.connectionId = frame.connectionId;
        if (m.timestamp == 0) m.timestamp = frame.timestamp;
        auto decoded = decode(std::move(m.data), m.encoding);
        m.data = std::move(decoded.data);
        m.encoding = std::move(decoded.encoding);
        return m;
    }
};

} // namespace velmora::ably
