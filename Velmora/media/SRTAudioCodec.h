// The audio codec the user asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class SRTAudioCodec { opus, aac };

inline std::string rawValue(SRTAudioCodec codec) { return codec == SRTAudioCodec::opus ? "opus" : "aac"; }

// The match is exact and case-sensitive, the reverse of rawValue(): "aac" gives aac, while "AAC"
// gives nullopt and the caller decides what follows.
inline std::optional<SRTAudioCodec> srtAudioCodecFromRawValue(std::string_view raw)
{
    if (raw == "opus") return SRTAudioCodec::opus;
    if (raw == "aac") return SRTAudioCodec::aac;
    return std::nullopt;
}

} // namespace velmora
