// The video codec the user asks for.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Pairs the two codec choices with the exact, case-sensitive texts "hevc" and "h264"; other text,
// the empty one included, gives no codec, and a new codec needs changes in allCases and both
// conversions.
enum class StreamingVideoCodec { hevc, h264 };

namespace streaming_video_codec {
constexpr std::array<StreamingVideoCodec, 2> allCases{StreamingVideoCodec::hevc, StreamingVideoCodec::h264};
}

inline std::string rawValue(StreamingVideoCodec codec) { return codec == StreamingVideoCodec::hevc ? "hevc" : "h264"; }

inline std::optional<StreamingVideoCodec> streamingVideoCodecFromRawValue(std::string_view raw)
{
    if (raw == "hevc") return StreamingVideoCodec::hevc;
    if (raw == "h264") return StreamingVideoCodec::h264;
    return std::nullopt;
}

} // namespace velmora
