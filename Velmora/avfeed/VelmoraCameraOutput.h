// Feeds the decoded frames of one destination into its virtual camera. The first frame
// connects the sink (fixing its format); each frame is prepared (BGRA, tagged HDR frames and
// NV12 frames drawn in the sink's lent buffers pass untouched, others are converted to BGRA), held back by the current latency of the
// destination's audio ring so that picture and sound leave the devices together (the A/V
// compensation) or, when the owner knows it, until the sound of the frame's stream time
// leaves, stamped with the host clock and handed to the sink. Of frames that fall due
// together only the newest is sent; at most 36 wait. While connected it reports to the
// driver heartbeat.
//
// Threads: the output's serial queue owns everything. send() and setFrameRate() post to it;
// connect() runs on it (connectAndWait() dispatches there and waits); stop() waits for it
// and must not be called from it. drawsAlso(), lentPixelFormat() and makePixelBuffer() may be
// called from any thread.
#pragma once

#include "Velmora/avfeed/AudioRingLatencyTracker.h"
#include "Velmora/avfeed/CameraSinkConnection.h"
#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "Velmora/avfeed/VirtualCameraSink.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Timer.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

namespace velmora {

class VelmoraOndraHeartbeatPublisher;

class VelmoraCameraOutput : public std::enable_shared_from_this<VelmoraCameraOutput> {
public:
    /// What the output talks to; each has a production default.
    struct Environment {
        Clock* clock = nullptr;                     // the system clock
        CameraSinkConnector connector;              // the camera service's socket
        std::function<std::optional<std::filesystem::path>()> ringPath; // the destination's ring file
        VelmoraOndraHeartbeatPublisher* heartbeat = nullptr;           // the process's publisher
    };

    static constexpr int maxDelayedFrames = 36;
    static constexpr int retainedBufferCount = 8;
    /// The longest a frame with a release time waits (the ring's delay is capped alike).
    static constexpr double maxReleaseWait = 0.5;

    static std::shared_ptr<VelmoraCameraOutput> make(VelmoraCameraDestination destination);
    static std::shared_ptr<VelmoraCameraOutput> make(VelmoraCameraDestination destination, Environment environment);
    ~VelmoraCameraOutput();

    VelmoraCameraDestination destination() const { return destination_; }
    DispatchQueue& queue() { return queue_; }

    /// On the queue: connects the sink for `firstFrame` (none: the sink keeps its format).
    Result<void> connect(const PixelBufferRef& firstFrame);
    /// connect() on the queue, waiting for it.
    Result<void> connectAndWait(const PixelBufferRef& firstFrame);
    /// Any thread: one frame, with its time of arrival. With `releaseAt` (seconds of the
    /// output's clock: when the sound of the frame's stream time leaves the microphone) the
    /// frame waits until then, at most 0.5 s after its arrival, instead of by the ring's level.
    void send(PixelBufferRef buffer, MediaTime presentationTime, std::optional<double> releaseAt = std::nullopt);
    /// Any thread: the frame rate stamped on the samples; values below 1 are ignored.
    void setFrameRate(std::int32_t numerator, std::int32_t denominator);
    /// Any thread but the queue's: disconnects and drops waiting frames.
    void stop();

    /// Any thread: says the producer draws `format` (NV12) too; fails without a sink or when
    /// the service refuses (an older one: frames then stay in the sink's format).
    Result<void> drawsAlso(PixelFormat format);
    /// Any thread: the layout of the buffers the sink lends now; none without a sink.
    std::optional<PixelFormat> lentPixelFormat() const;
    /// Any thread: a buffer of the sink's to draw a frame in; null without a sink or a free one.
    PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format);

    /// Waiting frames (waits for the queue; tests).
    int delayedFrameCount();
    /// The delay last computed (waits for the queue; tests).
    double currentDelay();

private:
    struct DelayedFrame {
        PixelBufferRef pixelBuffer;
        MediaTime presentationTime;
        double enqueuedAt = 0;
        std::optional<double> releaseAt;
        /// When the frame is due, by its own release time or else by the ring's `delay`.
        double dueAt(double delay) const
        {
            return releaseAt ? std::min(*releaseAt, enqueuedAt + maxReleaseWait) : enqueuedAt + delay;
        }
    };

    VelmoraCameraOutput(VelmoraCameraDestination destination, Environment environment);
    double now() const;
    PixelBufferRef prepareFrame(const PixelBufferRef& buffer);
    void setDrawing(std::shared_ptr<CameraSinkConnection> connection);
    std::shared_ptr<CameraSinkConnection> drawing() const;
    static bool drawnInSinkBuffer(const PixelBuffer& buffer);
    void startDelayTimer();
    void drain();
    SampleBufferRef makeSampleBuffer(const PixelBufferRef& buffer) const;
    VelmoraOndraHeartbeatPublisher& heartbeat() const;

    VelmoraCameraDestination destination_;
    Environment environment_;
    Clock& clock_;
    DispatchQueue queue_;
    // Owned by queue_.
    AudioRingLatencyTracker latencyTracker_;
    std::unique_ptr<VirtualCameraSink> sink_;
    // The running sink's connection, for the producer's thread to draw in its buffers.
    mutable std::mutex drawingMutex_;
    std::shared_ptr<CameraSinkConnection> drawing_;
    std::deque<PixelBufferRef> retainedPixelBuffers_;
    std::deque<DelayedFrame> delayedFrames_;
    std::unique_ptr<Timer> delayTimer_;
    std::unique_ptr<PixelBufferPool> pixelBufferPool_;
    PixelBufferScaler scaler_;
    std::int32_t frameRateNumerator_ = 30000;
    std::int32_t frameRateDenominator_ = 1001;
    bool heartbeatConnected_ = false;
    bool loggedVideoAudit_ = false;
};

} // namespace velmora
