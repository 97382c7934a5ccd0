// The sink stream's socket: where producers connect to feed the camera. It serves one
// producer at a time, and only processes of the service's own user (SO_PEERCRED); anyone
// else, and a second producer while one is connected (and has not been silent past the idle
// bound), gets a Refused message with a clear text and is disconnected. The producer's requests go to the sink stream object; its frames
// (memfd buffers, mapped read-only once per buffer and never copied) wait in a queue of the
// sink's depth until the sink consumes them. A consume request that finds the queue empty
// waits for the next frame, at most waitBound, so the sink takes each frame as it arrives
// without polling. When the producer leaves, the sink stops. Sends never block: a producer
// that stops reading its replies until its socket is full is dropped like one that left.
//
// Threads: the sockets are read, and the sink stream's interface operations called (the
// publishing layer's thread), on the loop given to start() when it watches descriptors (the
// camera node's PipeWire loop, which also runs the sink's consume chain: a frame is then read,
// delivered and queued to the node in one wake), else on a thread of the server's own.
// consumeSampleBuffer() may come from any thread. The producer's connection and queue are
// guarded by `mutex_`. stop() ends the watches or joins the thread, closes the producer's
// connection and stops the sink; nothing of this object runs after it returns, except the
// release of frames still in flight, which only writes to a connection it can still lock.
//
// With the camera node's buffer pool, the connected producer is lent the node's buffers
// (see CameraBufferPool): a frame drawn in one of them is wrapped over the pool's memory and
// reaches the node without a copy.
#pragma once

#include "base/Log.h"
#include "camera-extension/client/CameraSinkProtocol.h"
#include "camera-extension/service/CameraBufferPool.h"
#include "camera-extension/service/CameraSinkStream.h"
#include "camera-extension/service/CameraStreamHost.h"
#include "camera-extension/service/SinkChainLoop.h"

#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

class CameraSinkServer final : public SinkStreamHost, public std::enable_shared_from_this<CameraSinkServer> {
public:
    /// Listens on `socketPath` (made 0600; a stale socket there is replaced) and serves `sink`,
    /// lending the producer the buffers of `pool` when there is one, on `loop` when it watches
    /// descriptors (pass the sink's chain loop).
    static Result<std::shared_ptr<CameraSinkServer>> start(std::shared_ptr<CameraSinkStream> sink,
                                                           const std::filesystem::path& socketPath,
                                                           std::shared_ptr<CameraBufferPool> pool = nullptr,
                                                           std::shared_ptr<SinkChainLoop> loop = nullptr);
    ~CameraSinkServer() override;

    void stop();

    std::vector<CameraClientRef> streamingClients() override;
    void consumeSampleBuffer(const CameraClientRef& client, std::function<void(ConsumedBuffer)> completion) override;
    void notifyScheduledOutputChanged(std::uint64_t, std::uint64_t) override {}

    /// How long a consume request waits for a frame before it is answered with none. On a
    /// loop, while frames keep coming, the bound is looked at only every idleLook.
    static constexpr auto waitBound = std::chrono::milliseconds(100);
    static constexpr auto idleLook = std::chrono::seconds(1);

    /// Frames refused at the door: malformed, beyond the queue's depth, or in a buffer past
    /// the mappings a producer may hold.
    std::uint64_t refusedFrames() const { return refusedFrames_.load(); }
    /// The producer's own buffers (not the node's) the service keeps mapped, at most
    /// maxMappings: past that the oldest that no frame in flight uses is unmapped (the
    /// producer sending it again without its memfd is refused), and with none such the new
    /// buffer is refused. A producer that sent a new memfd per frame held them all before.
    static constexpr std::size_t maxMappings = 32;
    std::size_t bufferMappings();

    /// A producer that has sent nothing this long gives the camera up to the next producer
    /// that connects (before, one that connected and fell silent held it for good).
    static constexpr std::chrono::milliseconds defaultIdleBound{10'000};
    void setIdleBound(std::chrono::milliseconds bound) { idleBound_ = bound; }

    struct Connection;
    struct Mapping;

private:
    CameraSinkServer(std::shared_ptr<CameraSinkStream> sink, int listenSocket, int wakeFd,
                     std::filesystem::path socketPath, std::shared_ptr<CameraBufferPool> pool,
                     std::shared_ptr<SinkChainLoop> loop);
    void run();
    void acceptPeer();
    void readProducer(const std::shared_ptr<Connection>& producer);
    void handleMessage(const char* data, std::size_t size, int fd);
    void handleRequest(const char* data, std::size_t size);
    void handleFrame(const char* data, std::size_t size, int fd);
    void queueFrame(const std::shared_ptr<Connection>& producer, const camerasink::Frame& frame, PixelBufferRef image,
                    bool releaseOnRefusal);
    void dropProducer(const char* why);
    ConsumedBuffer takeFrameLocked();
    void answerWaiting(bool timedOut);
    void postBoundCheckLocked(std::chrono::steady_clock::time_point due);
    void refuseFrame(const char* why);

    const std::shared_ptr<CameraSinkStream> sink_;
    const int listenSocket_;
    const int wakeFd_;
    const std::filesystem::path socketPath_;
    const std::shared_ptr<CameraBufferPool> pool_;
    std::shared_ptr<SinkChainLoop> loop_; // none: the thread below reads the sockets
    std::unique_ptr<SinkChainLoop::Watch> listenWatch_;
    std::shared_ptr<Connection> heldThisWake_; // on the loop: the producer whose messages wait for the wake's end
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    struct QueuedFrame {
        SampleBufferRef buffer;
        std::uint64_t sequenceNumber = 0;
    };
    // Guards the producer's connection, its client record, queue and buffer mappings.
    std::mutex mutex_;
    std::shared_ptr<Connection> producer_;
    CameraClientRef producerClient_;
    std::deque<QueuedFrame> queue_;
    std::map<std::uint32_t, std::shared_ptr<Mapping>> mappings_;
    std::uint64_t mappingsMade_ = 0; // orders the mappings, the oldest first
    std::unique_ptr<SinkChainLoop::Watch> producerWatch_; // on a loop
    std::function<void(ConsumedBuffer)> waiting_; // the consume request waiting for a frame
    std::chrono::steady_clock::time_point waitingSince_;
    bool boundCheckPosted_ = false; // on a loop: a step answers the waiting request at its bound

    std::atomic<std::uint64_t> refusedFrames_{0};
    std::atomic<std::chrono::milliseconds> idleBound_{defaultIdleBound};
    log::RateLimiter refusedLog_;
};

} // namespace velmora
