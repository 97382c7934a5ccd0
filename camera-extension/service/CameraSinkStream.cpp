#include "camera-extension/service/CameraSinkStream.h"

#include "camera-extension/contract/CameraErrors.h"

#include <cmath>
#include <sstream>

namespace velmora {
namespace {

// Frames whose hand-over decides whether the mapping may move earlier: a second at 30 a second.
constexpr int framesPerAnchorCheck = 30;
// How long after its hand-over a frame may be due: the producer's queue holds the frames it hands
// over meanwhile, three at 30 a second (and a millisecond for the rounding of time stamps).
constexpr double maxHoldAfterHandOver = CameraSinkStream::bufferQueueSize / 30.0 + 0.001;

double secondsOf(Clock::TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string shortest(double value)
{
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

std::optional<std::int64_t> integerAttachment(const Attachments& attachments, const char* name)
{
    auto it = attachments.find(name);
    if (it == attachments.end() || !std::holds_alternative<std::int64_t>(it->second)) return std::nullopt;
    return std::get<std::int64_t>(it->second);
}

} // namespace

std::shared_ptr<CameraSinkStream> CameraSinkStream::make(std::shared_ptr<const CameraFormatList> formats,
                                                               std::weak_ptr<CameraSourceStream> sourceStream,
                                                               std::shared_ptr<CameraMetrics> metrics,
                                                               const std::string& metricsNamespace, Clock& clock)
{
    return std::shared_ptr<CameraSinkStream>(
        new CameraSinkStream(std::move(formats), std::move(sourceStream), std::move(metrics), metricsNamespace, clock));
}

CameraSinkStream::CameraSinkStream(std::shared_ptr<const CameraFormatList> formats,
                                         std::weak_ptr<CameraSourceStream> sourceStream,
                                         std::shared_ptr<CameraMetrics> metrics,
                                         const std::string& metricsNamespace, Clock& clock)
    : formats_(std::move(formats))
    , sourceStream_(std::move(sourceStream))
    , metrics_(std::move(metrics))
    , clock_(clock)
    , chainLoop_(std::make_shared<DispatchChainLoop>("io.velmora.kivo-cmio-probe." + metricsNamespace + ".sink.consume",
                                                     clock))
{
}

CameraSinkStream::~CameraSinkStream() = default;

std::set<StreamProperty> CameraSinkStream::availableProperties()
{
    return {StreamProperty::activeFormatIndex,          StreamProperty::frameDuration,
            StreamProperty::sinkBufferQueueSize,        StreamProperty::sinkBuffersRequiredForStartup,
            StreamProperty::sinkBufferUnderrunCount,    StreamProperty::sinkEndOfData};
}

std::vector<CameraClientRef> CameraSinkStream::clients()
{
    auto host = host_.lock();
    return host ? host->streamingClients() : std::vector<CameraClientRef>{};
}

void CameraSinkStream::logLine(const std::string& line)
{
    log::system("[KIVO-EXT] " + line + " clients=" + clientsDescription(clients()));
}

StreamPropertyValues CameraSinkStream::streamProperties(const std::set<StreamProperty>& requested)
{
    logLine("sink streamProperties requested=" + propertyNamesDescription(requested));
    const int index = activeFormatIndex();
    StreamPropertyValues values;
    for (auto property : requested) {
        switch (property) {
        case StreamProperty::activeFormatIndex: values[property] = std::int64_t(index); break;
        case StreamProperty::frameDuration: values[property] = (*formats_)[std::size_t(index)].minFrameDuration; break;
        case StreamProperty::sinkBufferQueueSize: values[property] = std::int64_t(bufferQueueSize); break;
        case StreamProperty::sinkBuffersRequiredForStartup: values[property] = std::int64_t(buffersRequiredForStartup); break;
        case StreamProperty::sinkBufferUnderrunCount: values[property] = std::int64_t(0); break;
        case StreamProperty::sinkEndOfData: values[property] = std::int64_t(0); break;
        case StreamProperty::timeline: break;
        }
    }
    return values;
}

Result<void> CameraSinkStream::setStreamProperties(const StreamPropertyValues& values)
{
    std::lock_guard lock(formatLock_);
    auto it = values.find(StreamProperty::activeFormatIndex);
    const bool hasIndex = it != values.end() && std::holds_alternative<std::int64_t>(it->second);
    logLine("sink setStreamProperties activeFormatIndex=" +
            (hasIndex ? "Optional(" + std::to_string(std::get<std::int64_t>(it->second)) + ")" : std::string("nil")));
    if (!hasIndex) return {};
    const auto index = std::get<std::int64_t>(it->second);
    if (index < 0 || index >= std::int64_t(formats_->size())) return unsupportedOperationError();
    if (index == storedFormatIndex_ || !isConsuming_) {
        storedFormatIndex_ = int(index);
        return {};
    }
    return illegalOperationError(stopCaptureBeforeChangingText);
}

bool CameraSinkStream::authorizedToStartStream(const CameraClientRef& client)
{
    std::lock_guard lock(formatLock_);
    client_ = client;
    logLine("sink authorizedToStartStream client=" + (client ? client->description : std::string("nil")));
    return true;
}

Result<void> CameraSinkStream::startStream()
{
    std::lock_guard lock(formatLock_);
    if (isConsuming_) return {};
    auto source = sourceStream_.lock();
    if (source) {
        if (auto selected = source->producerDidSelectFormat(storedFormatIndex_); !selected) return selected.error();
    }
    isConsuming_ = true;
    const auto generation = ++generation_;
    if (!client_) {
        auto streaming = clients();
        if (!streaming.empty()) client_ = streaming.front();
    }
    logLine("sink startStream started=true clients=" + clientsDescription(clients()) +
            " selectedClient=" + (client_ ? "Optional(" + client_->description + ")" : std::string("nil")));
    if (source) source->resetTimeline();
    metrics_->reset();
    metrics_->setStatus("sink started clients=" + std::to_string(clients().size()) +
                        " hasClient=" + (client_ ? "true" : "false"));
    std::weak_ptr<CameraSinkStream> weak = weak_from_this();
    chainLoop_->runAt(clock_.now(), [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard chain(self->chainMutex_);
            if (!self->isCurrent(generation)) return;
            // A fresh chain: the first frame after a start is delivered at once.
            self->timelineAnchorPTS_.reset();
            self->timelineAnchorHostSeconds_.reset();
            self->lastProducerPTS_.reset();
            self->previousHeldBeyondQueue_ = false;
            self->consecutiveErrors_ = 0;
        }
        self->requestNextBuffer(generation);
    });
    return {};
}

Result<void> CameraSinkStream::stopStream()
{
    std::lock_guard lock(formatLock_);
    logLine("sink stopStream started=false");
    isConsuming_ = false;
    ++generation_; // whatever the last chain still has queued ends when it runs
    if (auto source = sourceStream_.lock()) source->producerDidStop();
    metrics_->setStatus("sink stopped");
    client_.reset();
    return {};
}

int CameraSinkStream::activeFormatIndex() const
{
    std::lock_guard lock(formatLock_);
    return storedFormatIndex_;
}

bool CameraSinkStream::isConsuming() const
{
    std::lock_guard lock(formatLock_);
    return isConsuming_;
}

bool CameraSinkStream::isCurrent(std::uint64_t generation) const
{
    std::lock_guard lock(formatLock_);
    return isConsuming_ && generation_ == generation;
}

void CameraSinkStream::requestNextBuffer(std::uint64_t generation)
{
    CameraClientRef client;
    {
        std::lock_guard lock(formatLock_);
        if (!isConsuming_ || generation_ != generation || !client_) return; // the chain ends
        client = client_;
    }
    auto host = host_.lock();
    if (!host) return;
    std::weak_ptr<CameraSinkStream> weak = weak_from_this();
    // The buffer is taken in where the completion runs: its delivery is then one step of the
    // chain loop, at its time, with no hop in between.
    host->consumeSampleBuffer(client, [weak, generation](ConsumedBuffer consumed) {
        if (auto self = weak.lock()) self->handleConsumedBuffer(generation, std::move(consumed));
    });
}

void CameraSinkStream::requestAfter(std::uint64_t generation, Clock::Duration delay)
{
    std::weak_ptr<CameraSinkStream> weak = weak_from_this();
    chainLoop_->runAt(clock_.now() + delay, [weak, generation] {
        if (auto self = weak.lock()) self->requestNextBuffer(generation);
    });
}

void CameraSinkStream::handleConsumedBuffer(std::uint64_t generation, ConsumedBuffer consumed)
{
    std::lock_guard chain(chainMutex_);
    if (!isCurrent(generation)) return; // a chain of an earlier start: it ends here
    if (consumed.error) {
        logLine("sink consumeSampleBuffer result=error error=" + consumed.error->localizedDescription());
        metrics_->setStatus("consume error: " + consumed.error->localizedDescription());
        if (consumed.producerGone) return; // nothing more will come; the next start begins anew
        ++consecutiveErrors_;
        auto delay = firstRetryDelay * (1 << std::min(consecutiveErrors_ - 1, 16));
        requestAfter(generation, std::min<Clock::Duration>(delay, longestRetryDelay));
        return;
    }
    consecutiveErrors_ = 0;
    if (!consumed.buffer) {
        ++emptyPolls_;
        if (emptyPolls_ == 1 || emptyPolls_ % 500 == 0) {
            // Between frames at 30 a second the first empty poll comes every frame: its log
            // line is thinned to one a second, the status is written every time.
            if (emptyPolls_ % 500 == 0 || waitingLog_.tick(clock_.now().time_since_epoch())) {
                logLine("sink waiting polls=" + std::to_string(emptyPolls_));
            }
            metrics_->setStatus("sink waiting for buffers polls=" + std::to_string(emptyPolls_));
        }
        requestAfter(generation, emptyPollInterval);
        return;
    }
    CameraStreamFormat format;
    {
        std::lock_guard lock(formatLock_);
        format = (*formats_)[std::size_t(storedFormatIndex_)];
    }
    const auto& image = consumed.buffer->imageBuffer();
    if (!image || image->width() != format.width || image->height() != format.height ||
        !cameraFormatTakesDrawing(format, image->format())) {
        const auto dropped = ++droppedFrames_;
        metrics_->recordDroppedFrame();
        if (auto folded = dropLog_.tick(clock_.now().time_since_epoch())) {
            log::system("[KIVO-EXT] sink dropped " + std::to_string(folded) + " frame(s) not matching the active format " +
                        fourCCString(format.pixelFormat) + " " + std::to_string(format.width) + "x" +
                        std::to_string(format.height) + " (" + std::to_string(dropped) + " in all)");
        }
        requestAfter(generation, Clock::Duration::zero());
        return;
    }
    emptyPolls_ = 0;
    const auto received = ++receivedFrames_;
    if (received == 1 || received % 300 == 0) {
        logLine("sink received frame=" + std::to_string(received) + " sequence=" + std::to_string(consumed.sequenceNumber) +
                " pts=" + shortest(consumed.buffer->presentationTimeStamp().seconds()));
    }
    scheduleDelivery(generation, std::move(consumed.buffer), consumed.sequenceNumber);
}

void CameraSinkStream::scheduleDelivery(std::uint64_t generation, SampleBufferRef buffer,
                                           std::uint64_t sequenceNumber)
{
    const double host = secondsOf(clock_.now());
    const auto presentation = buffer->presentationTimeStamp();
    // The mapping is anchored at the moment the producer handed the frame over when it says so
    // (same host clock), not when the sink happened to take it: a frame that waited in the
    // queue would otherwise shift every later frame by its wait, for as long as the mapping
    // holds, and keep the queue full.
    double anchorHost = host;
    const auto handedOver = integerAttachment(buffer->attachments(), producerHostTimeAttachment);
    if (handedOver) anchorHost = std::min(host, double(*handedOver) / 1e9);
    double target = host;
    bool anchoredHere = false;
    if (presentation.isValid() && presentation.value >= 0) {
        const double pts = presentation.seconds();
        if (!lastProducerPTS_ || pts <= *lastProducerPTS_ || pts - *lastProducerPTS_ > 0.5 || !timelineAnchorPTS_ ||
            !timelineAnchorHostSeconds_) {
            timelineAnchorPTS_ = pts;
            timelineAnchorHostSeconds_ = anchorHost;
            windowFrames_ = 0;
            anchoredHere = true;
        }
        target = *timelineAnchorHostSeconds_ + (pts - *timelineAnchorPTS_);
        // Held more than the producer's queue covers: while this frame waits, the producer's
        // next frames fill the queue and are refused.
        const bool heldBeyondQueue = handedOver && target - anchorHost > maxHoldAfterHandOver;
        if (target < host - 0.1) {
            // Delivery fell behind by more than a few frames: start the mapping again from here.
            timelineAnchorPTS_ = pts;
            timelineAnchorHostSeconds_ = anchorHost;
            windowFrames_ = 0;
            target = host;
        } else if (heldBeyondQueue && previousHeldBeyondQueue_) {
            // The mapping is ahead of a producer that hands its frames over on time: it was set
            // by a late frame (a hold-up the producer has caught up with), so every later frame
            // would be held back by that lateness, the queue stay full and frames be refused
            // for as long as the mapping held. Two such frames in a row (a burst handed over at
            // once is early by at most what the queue holds) start it again from here.
            timelineAnchorPTS_ = pts;
            timelineAnchorHostSeconds_ = anchorHost;
            windowFrames_ = 0;
            target = anchorHost;
        } else if (handedOver && !anchoredHere) {
            // An anchor frame handed over late (the producer was still setting up its buffers,
            // say) would hold every later frame back by as much, for as long as the mapping
            // holds. When a second of frames all came earlier than the mapping says, it moves
            // to the latest of them: none of those frames would then have been due before it was
            // handed over, so the producer's gaps stay and only the standing delay goes.
            const double offset = anchorHost - pts;
            if (windowFrames_ == 0) windowStartPTS_ = pts;
            windowLatestOffset_ = windowFrames_ == 0 ? offset : std::max(windowLatestOffset_, offset);
            // A second of frames by count or by the producer's clock: a producer whose frames
            // are held back gets fewer through, and must not wait longer for the fix.
            if (++windowFrames_ >= framesPerAnchorCheck || pts - windowStartPTS_ >= 1.0) {
                const double anchorOffset = *timelineAnchorHostSeconds_ - *timelineAnchorPTS_;
                if (windowLatestOffset_ < anchorOffset - 0.001) {
                    timelineAnchorHostSeconds_ = *timelineAnchorPTS_ + windowLatestOffset_;
                    target = *timelineAnchorHostSeconds_ + (pts - *timelineAnchorPTS_);
                }
                windowFrames_ = 0;
            }
        }
        lastProducerPTS_ = pts;
        previousHeldBeyondQueue_ = heldBeyondQueue && target - anchorHost > maxHoldAfterHandOver;
    }
    const double delay = std::max(0.0, target - host);
    std::weak_ptr<CameraSinkStream> weak = weak_from_this();
    // Also a frame due now goes through the loop: the node takes it on the loop's thread.
    chainLoop_->runAt(clock_.now() + seconds(delay), [weak, generation, buffer = std::move(buffer), sequenceNumber] {
        auto self = weak.lock();
        if (!self || !self->isCurrent(generation)) return; // stopped meanwhile: the buffer is dropped
        self->deliver(buffer, sequenceNumber);
        self->requestNextBuffer(generation);
    });
}

void CameraSinkStream::deliver(const SampleBufferRef& buffer, std::uint64_t sequenceNumber)
{
    const auto now = clock_.now();
    std::optional<double> latency;
    if (auto handedOver = integerAttachment(buffer->attachments(), producerHostTimeAttachment)) {
        latency = double(now.time_since_epoch().count() - *handedOver) / 1e6;
    }
    metrics_->recordFrame(latency, integerAttachment(buffer->attachments(), frameNumberAttachment));
    pid_t producerPID = -1;
    {
        std::lock_guard lock(formatLock_);
        if (client_) producerPID = client_->pid;
    }
    if (auto source = sourceStream_.lock()) {
        source->publishTimeline(buffer->presentationTimeStamp(), producerPID);
        source->send(buffer);
    }
    if (auto host = host_.lock()) {
        host->notifyScheduledOutputChanged(sequenceNumber, std::uint64_t(clock_.now().time_since_epoch().count()));
    }
}

} // namespace velmora
