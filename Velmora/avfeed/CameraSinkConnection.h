// The camera service's sink for one destination, as the frame sink drives it: the formats
// the sink offers, the choice among them, start and stop, the three-deep frame queue, and the
// buffers it lends to draw in.
// The production connection speaks to the camera service's socket; tests hand in a fake.
#pragma once

#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "base/Error.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <memory>
#include <optional>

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
    /// Says the producer can draw `format` (NV12) too; refused by services that cannot lend it.
    virtual Result<void> drawsAlso(PixelFormat format) = 0;
    /// The layout of the buffers the camera lends now (NV12 while its readers read NV12 and the
    /// producer said it draws it), none while it lends none.
    virtual std::optional<PixelFormat> lentPixelFormat() const = 0;
    /// A picture to draw in, one of the camera's own buffers first; null when all are in use.
    virtual PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format) = 0;
};

/// Connects to the sink of a destination; fails with the service's text (or its absence).
using CameraSinkConnector = std::function<Result<std::shared_ptr<CameraSinkConnection>>(VelmoraCameraDestination)>;

/// The camera service's socket in the private runtime folder; only `compatibility` has one.
CameraSinkConnector cameraServiceSinkConnector();

} // namespace velmora
