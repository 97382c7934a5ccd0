// The camera's sink stream, the one the producer (the app's virtual camera output) fills.
// While started it takes one buffer at a time from the producer's queue, drops buffers whose
// size or pixel format does not match the active format (and counts them), and delivers
// each accepted frame to the source stream at the host time its producer time stamp calls
// for: the gaps between producer time stamps are reproduced on the host clock, from the
// producer's own hand-over time of the anchoring frame, and the mapping is re-anchored
// whenever the producer's time jumps or delivery falls behind.
//
// Threads: the interface operations come from the publishing layer's thread and hold
// `formatLock_` (recursive; taken before any lock of the source stream). A consumed buffer is
// taken in on the thread of its completion (the host's, or the chain loop's when the buffer was
// already waiting); retries and deliveries run on the chain loop (by default a queue of its own,
// "io.velmora.kivo-cmio-probe.<namespace>.sink.consume"; in the service the camera node's
// loop), at their time. One step runs at a time: the next request is issued only by the step
// that finishes the previous buffer, and `chainMutex_` (taken before `formatLock_`) guards the
// chain's fields against a stale step. Every start begins a new generation; a retry or
// delivery queued by an earlier start ends its chain when it runs, so only one chain is alive.
#pragma once

#include "base/Clock.h"
#include "base/Log.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "camera-extension/service/CameraMetrics.h"
#include "camera-extension/service/CameraSourceStream.h"
#include "camera-extension/service/CameraStreamHost.h"
#include "camera-extension/service/SinkChainLoop.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace velmora {

class CameraSinkStream : public std::enable_shared_from_this<CameraSinkStream> {
public:
    /// Queue depth and start-up need the producer relies on.
    static constexpr int bufferQueueSize = 3;
    static constexpr int buffersRequiredForStartup = 1;
    /// Pause between polls of an empty queue.
    static constexpr auto emptyPollInterval = std::chrono::milliseconds(2);
    /// Back-off after a failed consume: doubles from the first to the last value.
    static constexpr auto firstRetryDelay = std::chrono::milliseconds(2);
    static constexpr auto longestRetryDelay = std::chrono::milliseconds(500);

    static std::shared_ptr<CameraSinkStream> make(std::shared_ptr<const CameraFormatList> formats,
                                                     std::weak_ptr<CameraSourceStream> sourceStream,
                                                     std::shared_ptr<CameraMetrics> metrics,
                                                     const std::string& metricsNamespace,
                                                     Clock& clock = Clock::system());
    ~CameraSinkStream();

    void setHost(std::weak_ptr<SinkStreamHost> host) { host_ = std::move(host); }
    /// Runs the consume chain on `loop` (the camera node's, in the service). Call it before the
    /// sink is first started; it is not synchronised with a running chain.
    void setChainLoop(std::shared_ptr<SinkChainLoop> loop) { chainLoop_ = std::move(loop); }

    const CameraFormatList& formats() const { return *formats_; }
    static std::set<StreamProperty> availableProperties();
    StreamPropertyValues streamProperties(const std::set<StreamProperty>& requested);
    Result<void> setStreamProperties(const StreamPropertyValues& values);
    /// Remembers `client` as the producer whose queue is drained; every client may start.
    bool authorizedToStartStream(const CameraClientRef& client);
    Result<void> startStream();
    Result<void> stopStream();

    int activeFormatIndex() const;
    bool isConsuming() const;
    std::uint64_t receivedFrames() const { return receivedFrames_.load(); }
    std::uint64_t droppedFrames() const { return droppedFrames_.load(); }
    /// Runs every step of the chain that is due so far (tests).
    void drainConsumeQueue() { chainLoop_->drain(); }

private:
    CameraSinkStream(std::shared_ptr<const CameraFormatList> formats, std::weak_ptr<CameraSourceStream> sourceStream,
                        std::shared_ptr<CameraMetrics> metrics, const std::string& metricsNamespace,
                        Clock& clock);

    std::vector<CameraClientRef> clients();
    void logLine(const std::string& line);
    bool isCurrent(std::uint64_t generation) const;
    void requestNextBuffer(std::uint64_t generation);
    void requestAfter(std::uint64_t generation, Clock::Duration delay);
    void handleConsumedBuffer(std::uint64_t generation, ConsumedBuffer consumed);
    void scheduleDelivery(std::uint64_t generation, SampleBufferRef buffer, std::uint64_t sequenceNumber);
    void deliver(const SampleBufferRef& buffer, std::uint64_t sequenceNumber);

    const std::shared_ptr<const CameraFormatList> formats_;
    const std::weak_ptr<CameraSourceStream> sourceStream_;
    const std::shared_ptr<CameraMetrics> metrics_;
    Clock& clock_;
    std::weak_ptr<SinkStreamHost> host_;

    // Guards the fields below and serialises set, start and stop.
    mutable std::recursive_mutex formatLock_;
    int storedFormatIndex_ = 0;
    CameraClientRef client_;
    bool isConsuming_ = false;
    std::uint64_t generation_ = 0;

    // Guards the fields below: touched by the running chain (one step at a time) and by the
    // first step of a start; the lock keeps a stale step of an earlier start out of them.
    std::mutex chainMutex_;
    std::int64_t emptyPolls_ = 0;
    int consecutiveErrors_ = 0;
    std::optional<double> timelineAnchorPTS_;
    std::optional<double> timelineAnchorHostSeconds_;
    std::optional<double> lastProducerPTS_;
    // The latest hand-over offset (host seconds minus producer seconds) of the frames since the
    // anchor was last set or checked, and how many frames that was.
    double windowLatestOffset_ = 0;
    int windowFrames_ = 0;
    double windowStartPTS_ = 0;
    // The last paced frame was due longer after its hand-over than the producer's queue covers.
    bool previousHeldBeyondQueue_ = false;

    std::atomic<std::uint64_t> receivedFrames_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
    log::RateLimiter dropLog_;
    log::RateLimiter waitingLog_;

    std::shared_ptr<SinkChainLoop> chainLoop_;
};

} // namespace velmora
