// How the PipeWire module opens the audio ring: like any party (private folder, owner-only,
// no link followed, size checked), then, when the header is not this format, the whole file
// is zeroed and only `magic` and `version` are written; the helper's configuration call fills
// in the rest, on which nothing depends.
#pragma once

#include "audio-helper/AudioRingMapping.h"

namespace velmora {

struct PluginRing {
    static Result<AudioRingMapping> openRing(const std::filesystem::path& path);
};

} // namespace velmora
