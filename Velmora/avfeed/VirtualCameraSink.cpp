/*
 * Feeds samples to one virtual camera over a connection that the connector supplies. start looks
 * up the device, connects, selects the format matching the first frame and only then starts the
 * connection; enqueue hands samples over until stop drops it. Nothing is resized here, so a first
 * frame whose size or transfer the camera does not list makes start fail.
 */
#include "Velmora/avfeed/VirtualCameraSink.h"

#include "base/Log.h"

namespace velmora {

std::optional<TransferFunction> hdrTransferFunction(const PixelBuffer& buffer)
{
    // The pixel format decides before the tag: a BGRA frame tagged PQ counts as SDR, as
    // formatIndex matches HDR only against P010 formats.
    if (buffer.format() != PixelFormat::p010VideoRange) return std::nullopt;
    const TransferFunction transfer = buffer.colorTags.transfer;
    if (transfer == TransferFunction::hlg || transfer == TransferFunction::pq) return transfer;
    return std::nullopt;
}

const char* transferFunctionName(TransferFunction transfer)
{
    switch (transfer) {
    case TransferFunction::hlg: return "HLG";
    case TransferFunction::pq: return "PQ";
    default: return "SDR";
    }
}

VirtualCameraSink::VirtualCameraSink(VelmoraCameraDestination destination, CameraSinkConnector connector)
    : destination_(destination), connector_(std::move(connector))
{
}

VirtualCameraSink::~VirtualCameraSink() { stop(); }

Result<void> VirtualCameraSink::start(const PixelBufferRef& firstFrame)
{
    // Ends an earlier run first, so start can be called again for a frame of another size.
    stop();
    auto device = virtualCameraDeviceID(destination_);
    if (!device) return device.error();
    deviceID_ = *device;
    auto connection = connector_(destination_);
    if (!connection) return connection.error();
    connection_ = std::move(*connection);
    // Without a first frame no format is selected, and the connection is started as it came from
    // the connector.
    if (firstFrame) {
        std::optional<TransferFunction> transfer = hdrTransferFunction(*firstFrame);
        if (auto selected = selectSinkFormat(firstFrame->width(), firstFrame->height(), transfer); !selected) {
            connection_.reset();
            return selected.error();
        }
    }
    // running_ is set only after this succeeds, so a connection that did not start never makes
    // hasRoom true or accepts a sample.
    if (auto started = connection_->start(); !started) {
        connection_.reset();
        return VelmoraOutputError(cameraDisplayName(destination_) + " sink did not start: " + started.error().message);
    }
    running_ = true;
    return {};
}

void VirtualCameraSink::stop()
{
    // Only a started connection is told to stop, and its result is ignored because the connection
    // is dropped next anyway. A second call finds nothing left to do, so the destructor can call
    // this after an explicit stop.
    if (connection_ && running_) (void)connection_->stop();
    connection_.reset();
    running_ = false;
    deviceID_ = 0;
}

// Returns the first exact match. For a list of 1920x1080 as BGRA, P010 HLG and P010 PQ, a PQ
// transfer gives 2, HLG gives 1 and no transfer gives 0; 1280x720 gives nothing.
std::optional<int> VirtualCameraSink::formatIndex(const CameraFormatList& formats, int width, int height,
                                                     std::optional<TransferFunction> transfer)
{
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const auto& format = formats[i];
        if (format.width != width || format.height != height) continue;
        if (transfer) {
            // A P010 format without a colour description cannot match, since its transfer is
            // unknown.
            if (format.pixelFormat == PixelFormat::p010VideoRange && format.colorDescription &&
                format.colorDescription->transfer == *transfer) {
                return int(i);
            }
        } else if (format.pixelFormat == PixelFormat::bgra) {
            return int(i);
        }
    }
    return std::nullopt;
}

Result<void> VirtualCameraSink::selectSinkFormat(int width, int height, std::optional<TransferFunction> transfer)
{
    // running_ is not required here, because start calls this before setting it.
    if (!connection_) return VelmoraOutputError(cameraDisplayName(destination_) + " sink queue unavailable.");
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The result is a position in the connection's own list, and setActiveFormatIndex below is
    // given that position, so the list must not be filtered or sorted in between.
    auto index = formatIndex(connection_->formats(), width, height, transfer);
    if (!index) {
        std::string text = "Velmora AV does not advertise " + size;
        if (transfer) text += " HDR";
        text += ". Update the driver; no resizing fallback is used.";
        return VelmoraOutputError(std::move(text));
    }
    if (auto set = connection_->setActiveFormatIndex(*index); !set) {
        return VelmoraOutputError("Velmora AV could not select " + size + " (" + std::to_string(set.error().code) +
                                  "). Close camera consumers and try again.");
    }
    std::string line = "[VelmoraAV] sink-start format=" + size;
    if (transfer) {
        line += " HDR ";
        line += transferFunctionName(*transfer);
    }
    line += " from decoded frame; no resize";
    log::line(line);
    return {};
}

// False when the queue is full and also when nothing is running, so false alone does not tell the
// two apart.
bool VirtualCameraSink::hasRoom() const
{
    return connection_ && running_ && connection_->queuedFrames() < connection_->queueCapacity();
}

Result<void> VirtualCameraSink::enqueue(const SampleBufferRef& sample)
{
    if (!connection_ || !running_) return VelmoraOutputError(cameraDisplayName(destination_) + " sink queue unavailable.");
    // A full queue drops the sample yet reports success: with capacity 3 and 3 queued, the caller
    // gets no error. Only hasRoom, asked beforehand, shows that there is no space.
    if (connection_->queuedFrames() >= connection_->queueCapacity()) return {};
    if (auto queued = connection_->enqueue(sample); !queued) {
        return VelmoraOutputError(cameraDisplayName(destination_) + " sink refused the frame: " + queued.error().message);
    }
    return {};
}

} // namespace velmora
