// How the PipeWire module opens the audio ring: the sealed ring a writer published (never one
// of its own: the audio server's descriptors may be closed to other processes), then, when
// the header is not this format, the whole ring is zeroed and only `magic` and `version` are written; the helper's configuration call fills
// in the rest, on which nothing depends.
#pragma once

#include "audio-helper/AudioRingMapping.h"

namespace velmora {

struct PluginRing {
    static Result<AudioRingMapping> openRing(const std::filesystem::path& path);
};

} // namespace velmora
