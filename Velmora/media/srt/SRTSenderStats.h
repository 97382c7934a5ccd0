// Per-interval SRT statistics of the sender, counted since the previous SRTSender::stats().
#pragma once

#include <cstdint>

namespace velmora {

struct SRTSenderStats {
    int rtt = 0;        // ms
    int packetLoss = 0; // packets reported lost on the sending side
    int retransmissions = 0;
    int packetsSent = 0;
    int dropped = 0;              // packets dropped as too late to send
    int bufferedMilliseconds = 0; // the larger of the queue's overdue span and the send buffer's span
    std::int64_t bytesSent = 0;
};

} // namespace velmora
