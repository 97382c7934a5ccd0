// The compressed video formats the media road carries.
#pragma once

namespace velmora {

enum class VideoCodecType { h264, hevc };

} // namespace velmora
