/*
 * Joins the configured fields into the address string the sender is created with.
 */
#include "Velmora/media/SRTConfig.h"

namespace velmora {

std::string SRTConfig::url() const
{
    return "srt://" + host + ":" + std::to_string(port) + "?streamid=" + streamKey + "&latency=" +
           std::to_string(latencyMicros);
}

} // namespace velmora
