// The black picture that stands in for the camera while it is hidden during a call
// (CallCameraPrivacy::privacyFrame): same size, format and timing as the camera frame, or
// none when the format is not served.
#pragma once

#include "mediatypes/SampleBuffer.h"

namespace velmora {

class CameraPrivacyFilter {
public:
    virtual ~CameraPrivacyFilter() = default;
    virtual SampleBufferRef privacyFrame(const SampleBufferRef& cameraFrame) = 0;
};

} // namespace velmora
