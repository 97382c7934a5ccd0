// A 128-bit identifier in its canonical text form (8-4-4-4-12 hexadecimal digits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    /// Parses the canonical form, upper or lower case; no value for anything else.
    static std::optional<Uuid> parse(std::string_view text);
    /// The canonical upper-case text ("51EC373B-E1FB-...").
    std::string uuidString() const;
    bool operator==(const Uuid&) const = default;
};

} // namespace velmora
