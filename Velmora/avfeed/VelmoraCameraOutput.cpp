/*
 * Takes frames from any thread onto a serial queue, converts those the sink cannot take as they
 * are, and holds them in a deque until they are due. drain() passes at most one frame per call to
 * the sink; it runs after each accepted frame and from a repeating timer, which releases waiting
 * frames when no new ones arrive. connect() has to succeed first, because frames that reach the
 * queue without a sink are dropped. The sink's connection is also kept under a mutex, so producers
 * can borrow its buffers without waiting for the queue.
 */
#include "Velmora/avfeed/VelmoraCameraOutput.h"

#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"
#include "base/Log.h"
#include "mediatypes/SampleBuffer.h"

namespace velmora {

std::shared_ptr<VelmoraCameraOutput> VelmoraCameraOutput::make(VelmoraCameraDestination destination)
{
    return make(destination, Environment{});
}

std::shared_ptr<VelmoraCameraOutput> VelmoraCameraOutput::make(VelmoraCameraDestination destination,
                                                               Environment environment)
{
    return std::shared_ptr<VelmoraCameraOutput>(new VelmoraCameraOutput(destination, std::move(environment)));
}

VelmoraCameraOutput::VelmoraCameraOutput(VelmoraCameraDestination destination, Environment environment)
    : destination_(destination),
      environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : Clock::system()),
      queue_("io.velmora.router.camera-output." + rawValue(destination)),
      latencyTracker_(environment_.ringPath ? environment_.ringPath
                                            : std::function<std::optional<std::filesystem::path>()>([destination] {
                                                  // The tracker is given only a path or none, so the
                                                  // reason for a failure is dropped here.
                                                  auto path = audioRingFilePath(destination);
                                                  return path ? std::optional(*path) : std::nullopt;
                                              }),
                      "[VelmoraCameraOutput:" + rawValue(destination) + "]")
{
    if (!environment_.connector) environment_.connector = cameraServiceSinkConnector();
}

VelmoraCameraOutput::~VelmoraCameraOutput()
{
    // The last reference may go on the queue itself (a posted send held it): then the
    // queue's own work is done and only the sink and the heartbeat need letting go.
    if (queue_.isCurrent()) {
        delayTimer_.reset();
        setDrawing(nullptr);
        sink_.reset();
        if (heartbeatConnected_) heartbeat().disconnect(destination_);
        return;
    }
    // Off the queue it is possible to wait for it. Blocks still posted hold weak references that
    // no longer lock, so they do nothing.
    stop();
}

VelmoraOndraHeartbeatPublisher& VelmoraCameraOutput::heartbeat() const
{
    return environment_.heartbeat ? *environment_.heartbeat : VelmoraOndraHeartbeatPublisher::shared();
}

// Seconds since the clock's own epoch. A releaseAt passed to send() must be on this same scale to
// be comparable.
double VelmoraCameraOutput::now() const
{
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

Result<void> VelmoraCameraOutput::connect(const PixelBufferRef& firstFrame)
{
    // Already connected counts as success, and the new frame's format is not looked at.
    if (sink_) return {};
    auto sink = std::make_unique<VirtualCameraSink>(destination_, environment_.connector);
    // sink_ is set only after the start succeeded, so a failure leaves the output unconnected and
    // connect() can be tried again.
    if (auto started = sink->start(firstFrame); !started) return started.error();
    sink_ = std::move(sink);
    setDrawing(sink_->connection());
    delayedFrames_.clear();
    latencyTracker_.reset();
    startDelayTimer();
    heartbeat().connect(destination_);
    heartbeatConnected_ = true;
    return {};
}

Result<void> VelmoraCameraOutput::connectAndWait(const PixelBufferRef& firstFrame)
{
    return queue_.sync([&] { return connect(firstFrame); });
}

void VelmoraCameraOutput::startDelayTimer()
{
    if (delayTimer_) return;
    std::weak_ptr<VelmoraCameraOutput> weak = weak_from_this();
    // The output owns the timer, so the callback holds it weakly to avoid a cycle. With a 2 ms
    // period, a due frame goes out about 2 ms late at worst while the queue is free and the sink
    // has room.
    delayTimer_ = Timer::onQueue(queue_, std::chrono::milliseconds(2), true, [weak] {
        if (auto self = weak.lock()) self->drain();
    }, clock_);
}

void VelmoraCameraOutput::send(PixelBufferRef buffer, MediaTime presentationTime, std::optional<double> releaseAt)
{
    if (!buffer) return;
    std::weak_ptr<VelmoraCameraOutput> weak = weak_from_this();
    queue_.async([weak, buffer = std::move(buffer), presentationTime, releaseAt] {
        auto self = weak.lock();
        // Judged when the block runs, not when send() was called: a frame posted before stop() but
        // run after it is dropped.
        if (!self || !self->sink_) return;
        self->heartbeat().setActive(true, self->destination_);
        PixelBufferRef prepared = self->prepareFrame(buffer);
        if (!prepared) return;
        if (!self->loggedVideoAudit_) {
            self->loggedVideoAudit_ = true;
            // prepareFrame() returns the very same reference when it did not convert, so comparing
            // references is enough.
            const bool same = prepared == buffer;
            log::line("[PipelineAudit][VelmoraAV] destination=" + rawValue(self->destination_) +
                      " sameBuffer=" + (same ? "true" : "false") + " videoPath=" +
                      (same ? "sample wrapper only; no app copy/conversion" : "one libswscale conversion"));
        }
        // Makes room before adding: with 36 waiting, the oldest is erased, 35 stay and the new
        // frame makes 36 again.
        if (int(self->delayedFrames_.size()) >= maxDelayedFrames) {
            self->delayedFrames_.erase(self->delayedFrames_.begin(),
                                       self->delayedFrames_.end() - (maxDelayedFrames - 1));
        }
        self->delayedFrames_.push_back({std::move(prepared), presentationTime, self->now(), releaseAt});
        self->drain();
    });
}

// Returns the input itself, a converted copy, or null when no buffer can be had or scaling fails;
// send() then drops the frame. The pool is rebuilt whenever the picture size changes.
PixelBufferRef VelmoraCameraOutput::prepareFrame(const PixelBufferRef& buffer)
{
    if (buffer->format() == PixelFormat::bgra || hdrTransferFunction(*buffer) || drawnInSinkBuffer(*buffer)) {
        return buffer;
    }
    const int width = buffer->width(), height = buffer->height();
    if (!pixelBufferPool_ || pixelBufferPool_->width() != width || pixelBufferPool_->height() != height) {
        pixelBufferPool_ = std::make_unique<PixelBufferPool>(width, height, PixelFormat::bgra);
    }
    PixelBufferRef converted = pixelBufferPool_->acquire();
    if (!converted || !scaler_.scale(*buffer, *converted)) return nullptr;
    converted->colorTags = buffer->colorTags;
    return converted;
}

void VelmoraCameraOutput::drain()
{
    if (!sink_ || delayedFrames_.empty()) return;
    const double t = now();
    // One delay serves the whole pass. The loop drops the front as soon as the frame behind it is
    // due. With a delay of 0.100 and arrivals at 1.000 and 1.033, at 1.110 the first is sent; had
    // nothing run until 1.140, the first would be dropped and the second sent.
    const double delay = latencyTracker_.sample(t);
    while (delayedFrames_.size() >= 2 && t >= delayedFrames_[1].dueAt(delay)) delayedFrames_.pop_front();
    if (t < delayedFrames_.front().dueAt(delay)) return;
    // Checked before the frame is taken out, so with a full sink it stays in front for the next
    // pass, unless a newer one falls due meanwhile.
    if (!sink_->hasRoom()) return;
    PixelBufferRef buffer = std::move(delayedFrames_.front().pixelBuffer);
    // The local reference keeps the picture alive once its entry is gone. Up to 8 sent buffers are
    // then held on to, a ninth pushing out the oldest.
    delayedFrames_.pop_front();
    // A buffer of the sink's goes back to it once its readers are done, not when we let go.
    if (!drawnInSinkBuffer(*buffer)) retainedPixelBuffers_.push_back(buffer);
    while (int(retainedPixelBuffers_.size()) > retainedBufferCount) retainedPixelBuffers_.pop_front();
    // The frame has already left the deque, so a failed one is logged and not tried again.
    if (auto sent = sink_->enqueue(makeSampleBuffer(buffer)); !sent) {
        log::line("[VelmoraCameraOutput:" + rawValue(destination_) + "] frame send failed: " + sent.error().message);
    }
}

SampleBufferRef VelmoraCameraOutput::makeSampleBuffer(const PixelBufferRef& buffer) const
{
    SampleTiming timing;
    // The duration is the inverse of the rate: 30000/1001 frames per second gives 1001/30000 s,
    // about 33.37 ms.
    timing.duration = MediaTime(frameRateDenominator_, frameRateNumerator_);
    if (!timing.duration.isValid()) timing.duration = MediaTime(1, 30);
    const auto hostNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    // Stamped with the moment of sending in nanoseconds, not with the stream's time, so the stamps
    // include the delay the frame was held for.
    timing.presentationTimeStamp = MediaTime(hostNanos, 1'000'000'000);
    return SampleBuffer::makeImage(buffer, timing);
}

void VelmoraCameraOutput::setFrameRate(std::int32_t numerator, std::int32_t denominator)
{
    if (numerator < 1 || denominator < 1) return;
    std::weak_ptr<VelmoraCameraOutput> weak = weak_from_this();
    // Both halves change in one block on the queue, so no sample is stamped with a new numerator
    // and an old denominator.
    queue_.async([weak, numerator, denominator] {
        if (auto self = weak.lock()) {
            self->frameRateNumerator_ = numerator;
            self->frameRateDenominator_ = denominator;
        }
    });
}

void VelmoraCameraOutput::stop()
{
    // The connection is withdrawn from producers before the sink stops, so later requests for a
    // buffer get null. The heartbeat flag is read and cleared on the queue, so repeated or
    // simultaneous stops disconnect it once.
    const bool wasConnected = queue_.sync([this] {
        if (delayTimer_) delayTimer_->cancel();
        delayTimer_.reset();
        delayedFrames_.clear();
        latencyTracker_.reset();
        setDrawing(nullptr);
        if (sink_) sink_->stop();
        sink_.reset();
        retainedPixelBuffers_.clear();
        pixelBufferPool_.reset();
        const bool connected = heartbeatConnected_;
        heartbeatConnected_ = false;
        return connected;
    });
    if (wasConnected) heartbeat().disconnect(destination_);
}

void VelmoraCameraOutput::setDrawing(std::shared_ptr<CameraSinkConnection> connection)
{
    std::lock_guard lock(drawingMutex_);
    drawing_ = std::move(connection);
}

// Hands out a counted reference, so callers use the connection outside the lock and it outlives a
// stop() running meanwhile.
std::shared_ptr<CameraSinkConnection> VelmoraCameraOutput::drawing() const
{
    std::lock_guard lock(drawingMutex_);
    return drawing_;
}

namespace {
// Marks the buffers makePixelBuffer() handed out: they are in the sink's layout already.
constexpr const char* sinkBufferKey = "VelmoraSinkBuffer";
} // namespace

bool VelmoraCameraOutput::drawnInSinkBuffer(const PixelBuffer& buffer)
{
    // Only the key's presence counts. A marked buffer skips conversion in prepareFrame() and is
    // not retained by drain().
    return buffer.attachments.contains(sinkBufferKey);
}

Result<void> VelmoraCameraOutput::drawsAlso(PixelFormat format)
{
    auto connection = drawing();
    if (!connection) return VelmoraOutputError(cameraDisplayName(destination_) + " sink queue unavailable.");
    return connection->drawsAlso(format);
}

std::optional<PixelFormat> VelmoraCameraOutput::lentPixelFormat() const
{
    auto connection = drawing();
    return connection ? connection->lentPixelFormat() : std::nullopt;
}

PixelBufferRef VelmoraCameraOutput::makePixelBuffer(int width, int height, PixelFormat format)
{
    auto connection = drawing();
    PixelBufferRef buffer = connection ? connection->makePixelBuffer(width, height, format) : nullptr;
    if (buffer) buffer->attachments[sinkBufferKey] = true;
    return buffer;
}

int VelmoraCameraOutput::delayedFrameCount()
{
    return queue_.sync([this] { return int(delayedFrames_.size()); });
}

double VelmoraCameraOutput::currentDelay()
{
    // Reads the last smoothed value without taking a new sample.
    return queue_.sync([this] { return latencyTracker_.smoothedLatency(); });
}

} // namespace velmora
