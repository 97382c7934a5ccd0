// The two wire formats of the realtime protocol: JSON text frames and MessagePack binary frames.
//
// Both go through one JSON document model, so a frame means the same in either format. The
// decoder takes untrusted input: it bounds nesting, checks every field's type and returns no
// value for anything it cannot read; it never throws.
#pragma once

#include "Velmora/platform/ably/ProtocolMessage.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::ably {

class WireCodec {
public:
    enum class Format { json, msgpack };

    /// Deepest nesting of arrays and objects accepted in a frame or in message data.
    static constexpr std::size_t maxNesting = 64;

    /// The frame's bytes: JSON text or MessagePack.
    static std::string encode(const ProtocolMessage& message, Format format);
    /// The frame's message, or none when the bytes are not a valid frame.
    static std::optional<ProtocolMessage> decode(std::string_view frame, Format format);

    /// The value of the "format" query parameter ("json", "msgpack").
    static const char* formatName(Format format);
    static std::optional<Format> formatFromName(std::string_view name);

    /// The protocol message as a JSON document; binary data stay binary (the JSON format
    /// base64-encodes them when it writes the frame).
    static nlohmann::json toDocument(const ProtocolMessage& message);
    static std::optional<ProtocolMessage> fromDocument(const nlohmann::json& document);

    /// JSON text parsed with nesting bounded by maxNesting; none when invalid or too deep.
    static std::optional<nlohmann::json> parseJson(std::string_view text);
};

} // namespace velmora::ably
