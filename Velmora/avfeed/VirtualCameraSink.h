// The app's handle on the sink of one destination's virtual camera: finds the camera, fixes
// the sink's format to exactly the size and dynamic range of the first frame, starts the
// sink and hands it ready frames. It never scales: a size the camera does not offer is an
// error. Confined to the owning camera output's queue.
#pragma once

#include "Velmora/avfeed/CameraSinkConnection.h"
#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "base/Error.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

/// HLG or PQ for a 10-bit 4:2:0 video-range picture tagged with one of them; none otherwise.
std::optional<TransferFunction> hdrTransferFunction(const PixelBuffer& buffer);
/// "HLG", "PQ": how the logs and the user read a transfer function.
const char* transferFunctionName(TransferFunction transfer);

class VirtualCameraSink {
public:
    VirtualCameraSink(VelmoraCameraDestination destination, CameraSinkConnector connector);
    ~VirtualCameraSink();

    /// Connects to the sink, selects the first frame's format (when there is one) and starts it.
    Result<void> start(const PixelBufferRef& firstFrame);
    /// Stops the sink and forgets it; nothing happens when nothing runs.
    void stop();
    /// Hands one frame to the sink; dropped without an error when its queue is full.
    Result<void> enqueue(const SampleBufferRef& sample);
    /// Whether the sink's queue has room (false without a sink).
    bool hasRoom() const;

    /// The format of exactly width x height: 10-bit with `transfer`, else BGRA.
    Result<void> selectSinkFormat(int width, int height, std::optional<TransferFunction> transfer);
    /// Whether `formats` holds a format of exactly this size and dynamic range.
    static std::optional<int> formatIndex(const CameraFormatList& formats, int width, int height,
                                          std::optional<TransferFunction> transfer);

    /// The running sink's connection (thread-safe itself), for drawing in its buffers.
    std::shared_ptr<CameraSinkConnection> connection() const { return running_ ? connection_ : nullptr; }
    std::uint32_t deviceID() const { return deviceID_; }
    bool isRunning() const { return running_; }

private:
    VelmoraCameraDestination destination_;
    CameraSinkConnector connector_;
    std::uint32_t deviceID_ = 0;
    std::shared_ptr<CameraSinkConnection> connection_;
    bool running_ = false;
};

} // namespace velmora
