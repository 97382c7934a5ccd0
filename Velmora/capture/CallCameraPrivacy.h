// The black picture sent in place of the camera while it is hidden during a call: the same
// size, pixel format, colour tagging and timing as the frame it replaces, so the encoder,
// the multiplexer and the viewers never see a change of format.
//
// The capture fan-out owns one for its whole life and calls it on its capture queue only;
// the cached picture needs no lock.
#pragma once

#include "mediatypes/SampleBuffer.h"

namespace velmora {

class CallCameraPrivacy {
public:
    /// A sample holding a black picture like the camera frame's, with its presentation time
    /// and duration (no decode time) and a copy of its picture's propagated attachments;
    /// none for a sample without a picture or in a format other than '420v', '420f',
    /// 'x420' and 'xf20'. The picture is reused while size and format stay the same.
    SampleBufferRef blackFrame(const SampleBuffer& cameraFrame);
    /// The name the capture fan-out knows it by.
    SampleBufferRef privacyFrame(const SampleBuffer& cameraFrame) { return blackFrame(cameraFrame); }

    /// The cached picture, if any.
    const PixelBufferRef& black() const { return black_; }

private:
    PixelBufferRef black_;
};

} // namespace velmora
