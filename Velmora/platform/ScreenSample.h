// The samples screen capture streams hand on, the same for every backend.
#pragma once

#include "Velmora/platform/ScreenCaptureContent.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

namespace velmora {

/// `picture` timed now on the monotonic clock, lasting `duration`, with `status` attached
/// under screenFrameStatusKey. A null picture makes a status-only frame (a 2x2 stand-in, since
/// an image sample always carries a picture).
SampleBufferRef makeScreenSample(PixelBufferRef picture, ScreenFrameStatus status, MediaTime duration);

} // namespace velmora
