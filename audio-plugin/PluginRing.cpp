/*
 * Opens the published ring for reading and starts it afresh when its header is invalid.
 */
#include "audio-plugin/PluginRing.h"

#include <cstring>

namespace velmora {

Result<AudioRingMapping> PluginRing::openRing(const std::filesystem::path& path) {
    auto ring = AudioRingMapping::openPublished(path);
    if (!ring) return ring;
    if (!ring->header().isValid()) {
        std::memset(ring->bytes(), 0, AudioRingHeader::fileBytes);
        // Written after the memset, which would clear them.
        ring->header().magic = AudioRingHeader::magicValue;
        ring->header().version = AudioRingHeader::currentVersion;
    }
    return ring;
}

} // namespace velmora
