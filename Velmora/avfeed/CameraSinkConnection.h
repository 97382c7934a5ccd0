// The camera service's sink for one destination, as the frame sink drives it: the formats
// the sink offers, the choice among them, start and stop, and the three-deep frame queue.
// The production connection speaks to the camera service's socket; tests hand in a fake.
#pragma once

#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "base/Error.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <memory>

namespace velmora {

class CameraSinkConnection {
public:
    virtual ~CameraSinkConnection() = default;
    /// The sink's formats, in the service's order.
    virtual const CameraFormatList& formats() const = 0;
    virtual Result<void> setActiveFormatIndex(int index) = 0;
    virtual Result<void> start() = 0;
    virtual Result<void> stop() = 0;
    /// Frames handed over that the sink has not taken yet, and how many it holds at most.
    virtual int queuedFrames() const = 0;
    virtual int queueCapacity() const = 0;
    virtual Result<void> enqueue(const SampleBufferRef& sample) = 0;
};

/// Connects to the sink of a destination; fails with the service's text (or its absence).
using CameraSinkConnector = std::function<Result<std::shared_ptr<CameraSinkConnection>>(VelmoraCameraDestination)>;

/// The camera service's socket in the private runtime folder; only `compatibility` has one.
CameraSinkConnector cameraServiceSinkConnector();

} // namespace velmora
