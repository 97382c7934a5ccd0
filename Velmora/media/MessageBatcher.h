// Gathers transport packets seven to a 1316-byte SRT message, as the LAN listener sends them.
// A stream's end rarely fills its last message: flush() sends what is gathered, so the stream
// ends with the last packet the muxer made.
//
// Threads: one at a time (the muxer's queue, then the stop once the muxer has stopped).
#pragma once

#include "Velmora/media/mpegts/TransportPacket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace velmora {

class MessageBatcher final {
public:
    static constexpr std::size_t packetsPerMessage = 7;
    /// Takes one message: `length` bytes, a whole number of packets.
    using Send = std::function<void(const std::uint8_t* bytes, int length)>;

    explicit MessageBatcher(Send send) : send_(std::move(send)) {}

    /// Adds one packet; a message that it fills goes out.
    void add(const TransportPacket& packet);
    /// Sends the packets of a message not yet full; nothing when none are gathered.
    void flush();

private:
    Send send_;
    std::array<std::uint8_t, packetsPerMessage * TransportPacket::size> message_{};
    std::size_t count_ = 0;
};

} // namespace velmora
