// The producer's side of the virtual camera's sink: what the app's virtual camera output uses
// to feed "Velmora Camera". It connects to the camera service's socket, sets the sink's
// format, starts and stops it, and enqueues pictures into the sink's three-deep queue.
//
// Pictures travel without a copy when the producer draws into buffers from
// makePixelBuffer(): those are the camera node's own buffers the service lends while its
// clients read (so the service queues them as they are), else memfd memory of the producer's
// that the service maps (and copies once into the node's buffer). Any other picture is
// copied once into such a buffer on enqueue. A buffer handed to the sink is not handed out
// again until the service has let go of it (for a lent one: until the camera's clients have).
// Every buffer is made ready to draw in ahead of time (its pages mapped on a thread of the
// client's), so the first frames drawn in fresh memory do not come late: one of the sink's
// format as soon as the format is set or the sink started, and each the node lends.
//
// The service serves one producer at a time, and only processes of its own user; a second
// producer is refused with a clear error until the first leaves.
//
// Threads: every call is thread-safe. Requests wait for the service's answer (at most 5 s).
// A reader thread takes the service's messages and a warmer thread maps new buffers' pages;
// both are joined by the destructor.
#pragma once

#include "base/Error.h"
#include "camera-extension/client/CameraSinkProtocol.h"
#include "mediatypes/SampleBuffer.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace velmora {

class VelmoraCameraSinkClient {
public:
    /// The socket in the private runtime folder ($XDG_RUNTIME_DIR/velmora-av/camera-sink.sock).
    static std::optional<std::filesystem::path> defaultSocketPath();

    /// Connects and reads the sink's properties; fails with the service's refusal when it
    /// will not serve this process, or when no service answers.
    static Result<std::shared_ptr<VelmoraCameraSinkClient>> connect(
        std::optional<std::filesystem::path> socketPath = std::nullopt);
    ~VelmoraCameraSinkClient();

    Result<camerasink::SinkProperties> properties();
    /// Chooses the sink's format (an index into the camera's format list). Refused with
    /// 'unop' out of range and with 'nope' while the sink runs, as the stream refuses it.
    Result<void> setActiveFormatIndex(int index);
    Result<void> start();
    Result<void> stop();
    /// Says this producer can draw `format` (NV12) too: while the camera's clients read NV12,
    /// the node then lends it NV12 buffers (lentPixelFormat()), so frames drawn there reach them
    /// with no conversion. Without it the producer keeps drawing the sink's format, converted
    /// by the service. Refused for any other layout.
    Result<void> drawsAlso(PixelFormat format);

    /// A picture in memory the service can map; null when every buffer is still in use. A
    /// buffer the camera node lent (see lentBuffers()) comes first when its size and format fit:
    /// what is drawn there reaches the camera's clients without any copy.
    PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format);
    /// Hands one picture to the sink, with the producer's frame number (by default the
    /// count of frames enqueued so far). Fails when the queue is full or the service is gone.
    Result<void> enqueue(const SampleBufferRef& sample, std::optional<std::int64_t> frameNumber = std::nullopt);

    /// Frames handed over that the sink has not taken yet.
    int queuedFrames() const;
    /// The camera node's buffers this producer may draw into now.
    int lentBuffers() const;
    /// The pixel format of the buffers the camera node lends now, none while it lends none:
    /// NV12 while the camera's clients read NV12 of a BGRA format and this producer said it
    /// draws NV12 (drawsAlso()); it should then ask makePixelBuffer() for NV12.
    std::optional<PixelFormat> lentPixelFormat() const;
    bool isConnected() const;
    /// Waits until the sink has taken every queued frame, or `timeout` passes; whether it did.
    bool waitUntilQueueBelow(int count, std::chrono::milliseconds timeout);

    struct State;

private:
    explicit VelmoraCameraSinkClient(std::shared_ptr<State> state);
    Result<camerasink::SinkProperties> request(camerasink::RequestKind kind, std::int64_t argument = 0);

    std::shared_ptr<State> state_;
};

} // namespace velmora
