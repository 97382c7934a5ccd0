// The camera of a viewer's return video: delivers 640 x 640 I420 frames at about 15 per
// second to the return-media room's video track.
#pragma once

#include "Velmora/platform/RoomClient.h"
#include "base/Error.h"

#include <functional>
#include <memory>

namespace velmora {

class CaptureSession;

/// A camera for the return video: delivers 640 x 640 I420 frames at about 15 per second.
class ReturnCamera {
public:
    virtual ~ReturnCamera() = default;
    /// Starts delivering frames to `onFrame` (the camera's own thread); the error when the
    /// camera cannot start.
    virtual Result<void> start(std::function<void(const RoomVideoFrame&)> onFrame) = 0;
    virtual void stop() = 0;
    /// The capture session, for a self preview (none for cameras without one).
    virtual std::shared_ptr<CaptureSession> session() const { return nullptr; }
};

} // namespace velmora
