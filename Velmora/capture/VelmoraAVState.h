// The LAN output's published state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// A plain value snapshot: the defaulted comparison goes through every field, so a change in just
// one, errorMessage included, makes two states unequal.
struct VelmoraAVState {
    bool isPublishing = false;
    std::optional<std::string> streamPath;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    int watcherCount = 0;
    int bitrateKbps = 0;
    std::optional<std::string> errorMessage;

    bool operator==(const VelmoraAVState&) const = default;
};

} // namespace velmora
