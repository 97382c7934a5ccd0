// MessagePack <-> the JSON document model, with msgpack-c. Integers keep their 64 bits (signed
// or unsigned), doubles stay doubles, nil is null and bin is binary.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ably::msgpackjson {

/// One MessagePack value as a document; none when the bytes are malformed, trailing bytes
/// follow, an extension type or a non-string map key appears, or nesting exceeds maxNesting.
std::optional<nlohmann::json> unpack(std::string_view bytes, std::size_t maxNesting);

/// The document as MessagePack bytes.
std::string pack(const nlohmann::json& document);

} // namespace velmora::ably::msgpackjson
