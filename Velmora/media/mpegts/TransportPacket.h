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
        /// The last packet of a unit (a PES or a table): the muxer hands in nothing more
        /// until its next unit, so a sender need not wait for packets to fill a message.
        bool endsUnit = false;
    };

    std::array<std::uint8_t, size> data{};
    /// The earliest moment the packet may be sent. Monotonic, so a wall-clock step cannot
    /// reorder packets in the sender's queue.
    Clock::TimePoint sendAfter{};
    Metadata metadata;
};

} // namespace velmora
