// One 188-byte MPEG transport stream packet on its way from the muxer to a sender.
#pragma once

#include "base/Clock.h"

#include <array>
#include <cstdint>

namespace velmora {

struct TransportPacket {
    static constexpr std::size_t size = 188;

    struct Metadata {
        enum class Origin { video, audio, pat, pmt };
        Origin origin = Origin::video;
    };

    std::array<std::uint8_t, size> data{};
    /// The earliest moment the packet may be sent. Monotonic, so a wall-clock step cannot
    /// reorder packets in the sender's queue.
    Clock::TimePoint sendAfter{};
    Metadata metadata;
};

} // namespace velmora
