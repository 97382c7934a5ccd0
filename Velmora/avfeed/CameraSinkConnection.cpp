/*
 * Wraps a camera service client as a sink connection and supplies the connector that makes one.
 * Most calls go straight to the client; the wrapper adds a format list and a queue capacity
 * settled at construction, and reports a full queue as success.
 */
#include "Velmora/avfeed/CameraSinkConnection.h"

#include "camera-extension/client/VelmoraCameraSinkClient.h"

namespace velmora {
namespace {

class CameraServiceSinkConnection final : public CameraSinkConnection {
public:
    explicit CameraServiceSinkConnection(std::shared_ptr<VelmoraCameraSinkClient> client)
        : client_(std::move(client)), formats_(makeCameraFormatList())
    {
        // A failed query or a size of zero or less keeps the default of 3, so the capacity stays
        // positive.
        if (auto properties = client_->properties(); properties.ok() && properties->bufferQueueSize > 0) {
            capacity_ = properties->bufferQueueSize;
        }
    }
    // Stops the sink even when the owner never did; a destructor cannot return the result, so it
    // is discarded.
    ~CameraServiceSinkConnection() override { (void)client_->stop(); }

    const CameraFormatList& formats() const override { return *formats_; }
    Result<void> setActiveFormatIndex(int index) override { return client_->setActiveFormatIndex(index); }
    Result<void> start() override { return client_->start(); }
    Result<void> stop() override { return client_->stop(); }
    int queuedFrames() const override { return client_->queuedFrames(); }
    int queueCapacity() const override { return capacity_; }
    Result<void> enqueue(const SampleBufferRef& sample) override
    {
        auto queued = client_->enqueue(sample);
        // The service may have been slower than the count said: a full queue drops the frame.
        if (!queued && queued.error().domain == camerasink::errorDomain && queued.error().code == camerasink::queueFull) {
            // Success therefore does not prove that the frame was queued. Other errors still reach
            // the caller.
            return {};
        }
        return queued;
    }
    Result<void> drawsAlso(PixelFormat format) override { return client_->drawsAlso(format); }
    std::optional<PixelFormat> lentPixelFormat() const override { return client_->lentPixelFormat(); }
    PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format) override
    {
        return client_->makePixelBuffer(width, height, format);
    }

private:
    std::shared_ptr<VelmoraCameraSinkClient> client_;
    std::shared_ptr<const CameraFormatList> formats_;
    int capacity_ = 3;
};

} // namespace

CameraSinkConnector cameraServiceSinkConnector()
{
    return [](VelmoraCameraDestination destination) -> Result<std::shared_ptr<CameraSinkConnection>> {
        // Checked before connecting, so an unsupported destination never opens a client.
        if (destination != VelmoraCameraDestination::compatibility) {
            return VelmoraOutputError(cameraDisplayName(destination) + " sink stream not found.");
        }
        auto client = VelmoraCameraSinkClient::connect();
        // Only the message text of the client's error is carried over.
        if (!client) return VelmoraOutputError(client.error().message);
        return std::shared_ptr<CameraSinkConnection>(std::make_shared<CameraServiceSinkConnection>(std::move(*client)));
    };
}

} // namespace velmora
