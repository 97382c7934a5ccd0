/*
 * Packs packets back to back in one reused buffer, so the receiver must finish with the bytes
 * before the next add() overwrites them.
 */
#include "Velmora/media/MessageBatcher.h"

#include <cstring>

namespace velmora {

void MessageBatcher::add(const TransportPacket& packet)
{
    std::memcpy(message_.data() + count_ * TransportPacket::size, packet.data.data(), TransportPacket::size);
    if (++count_ == packetsPerMessage) flush();
}

void MessageBatcher::flush()
{
    if (count_ == 0) return;
    const auto length = static_cast<int>(count_ * TransportPacket::size);
    // Cleared even when no sender is set.
    count_ = 0;
    if (send_) send_(message_.data(), length);
}

} // namespace velmora
