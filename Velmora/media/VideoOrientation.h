// The orientation of an outgoing picture.
#pragma once

#include "mediatypes/CaptureVideoOrientation.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class VideoOrientation { portrait, landscapeLeft, landscapeRight };

namespace video_orientation {
constexpr std::array<VideoOrientation, 3> allCases{VideoOrientation::portrait, VideoOrientation::landscapeLeft,
                                                   VideoOrientation::landscapeRight};
}

std::string rawValue(VideoOrientation orientation);
std::optional<VideoOrientation> videoOrientationFromRawValue(std::string_view raw);
/// landscapeRight and landscapeLeft map to themselves; both portrait cases to portrait.
VideoOrientation videoOrientation(CaptureVideoOrientation captureOrientation);

} // namespace velmora
