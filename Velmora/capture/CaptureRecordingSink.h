// The road by which recording receives camera and microphone buffers from the capture
// fan-out. Both calls run on the capture queue and must return at once.
#pragma once

#include "mediatypes/SampleBuffer.h"

namespace velmora {

class CaptureRecordingSink {
public:
    virtual ~CaptureRecordingSink() = default;
    virtual void appendVideo(const SampleBufferRef& buffer) = 0;
    /// Only unmuted microphone audio arrives here.
    virtual void appendAudio(const SampleBufferRef& buffer) = 0;
};

} // namespace velmora
