// What SRTListener::stats() reports: the client count, their mean round-trip time, and the
// packets lost and bytes sent since the previous call, summed over the clients.
#pragma once

#include <cstdint>

namespace velmora {

struct SRTListenerStats {
    int clientCount = 0;
    int avgRTTms = 0;
    std::int64_t totalLossPkts = 0;
    std::int64_t totalBytesSent = 0;
};

} // namespace velmora
