// The camera's source stream as a PipeWire Video/Source node, the way camera clients on this
// desktop find it (browsers, OBS, GNOME's camera apps, anything reading cameras through
// PipeWire or the camera portal). The node is called "Velmora Camera" and carries the
// camera's identity in its properties (device and stream ids, model, linked microphone,
// manufacturer), its active format and HDR transfer function ("hlg", "pq" or "none": PipeWire
// has no value for them), and the timeline text under "4cc_vmtk_glob_0000".
//
// It offers the ten formats (BGRA; the HDR ones as P010 with BT.2020 primaries and matrix),
// each BGRA one also as NV12, I420 and YUY2 (converted on the node, CameraWireConverter,
// since most camera readers take only those), while the format is free, and only the active one while the producer owns it or a client
// streams, so a client can only negotiate what the producer allows. A negotiated format is a
// client setting the active format; a client streaming is a client starting the stream.
// Frames go out as soon as they are sent, stamped with their host time (CLOCK_MONOTONIC
// nanoseconds) in the buffer header; the node drives its own graph at the producer's pace.
// The node allocates its buffers itself (memfd) into bufferPool(), which the sink lends to
// the producer: a frame drawn in one of them is queued as it is, any other is copied into a
// spare buffer. While a client reads a converted form the node keeps its buffers and converts
// each frame into a free one.
//
// Threads: a PipeWire thread loop of its own for the stream's set-up (formats, buffers, state,
// properties), and the stream's data loop, where PipeWire runs the node's cycles and which
// also runs the sink's consume chain (chainLoop()): a frame is read, delivered at its time and
// queued to the node there, and queueing it starts the node's cycle in that same wake (no
// hand-over to another thread). The process callback runs there too (RT_PROCESS), so only the
// data loop dequeues and queues the stream's buffers. Calls from the stream objects never wait
// for either loop (they hand over under a small mutex and wake it, or leave it to the end of
// the running step), so the stream objects' locks and the loops are never waited for in
// opposite orders.
#pragma once

#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "camera-extension/service/CameraBufferPool.h"
#include "camera-extension/service/CameraSourceStream.h"
#include "camera-extension/service/CameraStreamHost.h"
#include "camera-extension/service/SinkChainLoop.h"

#include <map>
#include <memory>
#include <string>

namespace velmora {

class PipeWireCameraSource final : public SourceStreamHost, public std::enable_shared_from_this<PipeWireCameraSource> {
public:
    /// Publishes the node on the user's PipeWire; fails with the library's text when no
    /// daemon answers. `identity` holds the extra node properties (the device's).
    static Result<std::shared_ptr<PipeWireCameraSource>> start(std::shared_ptr<CameraSourceStream> source,
                                                               const VelmoraCameraDeviceDescriptor& descriptor,
                                                               std::map<std::string, std::string> identity);
    ~PipeWireCameraSource() override;

    /// Removes the node; no callback runs after it returns.
    void stop();

    std::vector<CameraClientRef> streamingClients() override;
    void sendSampleBuffer(const SampleBufferRef& buffer, std::uint64_t hostTimeNanoseconds) override;
    void notifyPropertiesChanged(const StreamPropertyValues& values) override;

    /// The node's PipeWire id once it exists (0 before).
    std::uint32_t nodeID() const;
    /// Frames that found no free PipeWire buffer (the clients read too slowly).
    std::uint64_t droppedFrames() const;
    /// Frames the producer drew outside the node's buffers, copied into a spare one.
    std::uint64_t copiedFrames() const;
    /// The node's buffers, for the sink to lend to the producer.
    std::shared_ptr<CameraBufferPool> bufferPool() const;
    /// The node's loop, for the sink's consume chain (CameraSinkStream::setChainLoop()).
    std::shared_ptr<SinkChainLoop> chainLoop() const;

    struct Impl;

private:
    explicit PipeWireCameraSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
