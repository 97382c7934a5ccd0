// What the capture fan-out needs of the LAN output (the virtual-device coordinator and its
// SRTListenerContribution): whether it runs, its state, stop, and the two buffer entry points.
//
// isRunning() and state() read the output's own lock; the fan-out may call them while it
// holds its own lock (its lock first, never the reverse). The appends run on the capture queue.
#pragma once

#include "Velmora/capture/VelmoraAVState.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>

namespace velmora {

class CaptureLANOutput {
public:
    virtual ~CaptureLANOutput() = default;

    virtual bool isRunning() const = 0;
    virtual VelmoraAVState state() const = 0;
    virtual void stop() = 0;
    /// Called on the main queue with each new state.
    virtual void setOnStateChange(std::function<void(VelmoraAVState)> onStateChange) = 0;
    virtual void appendVideo(const PixelBufferRef& image, MediaTime presentationTime) = 0;
    virtual void appendAudio(const SampleBufferRef& buffer, bool muted) = 0;
};

} // namespace velmora
