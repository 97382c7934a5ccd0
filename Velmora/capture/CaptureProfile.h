// Size and nominal frame rate of the running camera capture.
#pragma once

namespace velmora {

struct CaptureProfile {
    int width = 0;
    int height = 0;
    int fps = 0; // 60 when the camera runs at 50 fps or more, else 30

    bool operator==(const CaptureProfile&) const = default;
};

} // namespace velmora
