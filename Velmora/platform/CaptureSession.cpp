/*
 * Turns a set of inputs, outputs and observers into at most one open camera stream and one open
 * microphone stream. Calls that change the set edit it under mutex_ and, unless a configuration is
 * open, run reconcile(), which compares the streams wanted with those recorded as open and closes
 * or opens the difference. Buffers come back on stream threads through deliverVideo() and
 * deliverAudio(), which fan them out from the current routing snapshot. Status reports return
 * through streamStatus(), where a number ties each one to the stream it was issued for.
 */
#include "Velmora/platform/CaptureSession.h"

#include <algorithm>

namespace velmora {

// What each stream hands its buffers to; replaced as a whole on every change, so a stream
// thread reads one consistent snapshot per buffer.
struct CaptureSession::Routing {
    std::vector<CaptureOutputRef> video;
    std::vector<CaptureOutputRef> audio;
    std::vector<VideoObserver> observers;
};

std::shared_ptr<CaptureSession> CaptureSession::make(std::shared_ptr<CaptureDeviceProvider> provider)
{
    // The constructor is private, so make_shared cannot reach it. Shared ownership is needed
    // because the device and status callbacks are built on weak_from_this().
    return std::shared_ptr<CaptureSession>(new CaptureSession(std::move(provider)));
}

// routing_ starts as an empty Routing and is only ever replaced by another one, so readers
// dereference it without a null check.
CaptureSession::CaptureSession(std::shared_ptr<CaptureDeviceProvider> provider)
    : provider_(std::move(provider)), routing_(std::make_shared<Routing>())
{
}

// The streams are moved out under the lock but destroyed after it: closing waits for a delivery
// under way, and that delivery needs mutex_.
CaptureSession::~CaptureSession()
{
    std::unique_ptr<CaptureStream> video;
    std::unique_ptr<CaptureStream> audio;
    {
        std::lock_guard lock(mutex_);
        video = std::move(videoStream_);
        audio = std::move(audioStream_);
        for (auto& input : inputs_) input->device()->setConfigurationObserver(nullptr);
        // A pointer left behind would make another session's canAddOutput() refuse this output.
        for (auto& output : outputs_) output->setAttachedSession(nullptr);
    }
    video.reset();
    audio.reset();
}

void CaptureSession::beginConfiguration()
{
    std::lock_guard lock(mutex_);
    ++configurationDepth_;
}

// Configurations nest: after two begins the first commit lowers the depth from 2 to 1 and returns,
// and the second reaches 0 and reconciles. A commit without a begin leaves the depth at 0 and
// merely reconciles.
void CaptureSession::commitConfiguration()
{
    {
        std::lock_guard lock(mutex_);
        if (configurationDepth_ > 0) --configurationDepth_;
        if (configurationDepth_ > 0) return;
    }
    reconcile();
}

// The caller holds mutex_, which is not recursive, so this must not lock it again. Returns null
// when no input has the type.
CaptureDeviceInputRef CaptureSession::inputLocked(CaptureMediaType type) const
{
    for (const auto& input : inputs_) {
        if (input->device()->mediaType() == type) return input;
    }
    return nullptr;
}

bool CaptureSession::canAddInput(const CaptureDeviceInputRef& input) const
{
    if (!input) return false;
    std::lock_guard lock(mutex_);
    return !inputLocked(input->device()->mediaType());
}

void CaptureSession::addInput(const CaptureDeviceInputRef& input)
{
    {
        std::lock_guard lock(mutex_);
        // Repeats the test of canAddInput() under the same lock as the insertion, so two threads
        // adding cameras cannot both succeed. A null or surplus input is ignored without a report.
        if (!input || inputLocked(input->device()->mediaType())) return;
        inputs_.push_back(input);
        // Only a camera is watched, because its format and frame duration are part of StreamKey; a
        // microphone stream is compared by device alone.
        if (input->device()->mediaType() == CaptureMediaType::video) {
            std::weak_ptr<CaptureSession> weak = weak_from_this();
            input->device()->setConfigurationObserver([weak] {
                if (auto self = weak.lock()) self->reconcile();
            });
        }
        if (configurationDepth_ > 0) return;
    }
    reconcile();
}

void CaptureSession::removeInput(const CaptureDeviceInputRef& input)
{
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(inputs_.begin(), inputs_.end(), input);
        if (it == inputs_.end()) return;
        (*it)->device()->setConfigurationObserver(nullptr);
        inputs_.erase(it);
        if (configurationDepth_ > 0) return;
    }
    reconcile();
}

std::vector<CaptureDeviceInputRef> CaptureSession::inputs() const
{
    std::lock_guard lock(mutex_);
    return inputs_;
}

bool CaptureSession::canAddOutput(const CaptureOutputRef& output) const
{
    if (!output) return false;
    if (output->attachedSession() && output->attachedSession() != this) return false;
    std::lock_guard lock(mutex_);
    return std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void CaptureSession::addOutput(const CaptureOutputRef& output)
{
    if (!canAddOutput(output)) return;
    {
        std::lock_guard lock(mutex_);
        outputs_.push_back(output);
        output->setAttachedSession(this);
        publishRoutingLocked();
        if (configurationDepth_ > 0) return;
    }
    reconcile();
}

void CaptureSession::removeOutput(const CaptureOutputRef& output)
{
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(outputs_.begin(), outputs_.end(), output);
        if (it == outputs_.end()) return;
        outputs_.erase(it);
        output->setAttachedSession(nullptr);
        // reconcile() visits only outputs still on the session, so the connection of a removed one
        // has to be cleared here.
        if (auto* video = dynamic_cast<CaptureVideoDataOutput*>(output.get())) video->setConnection(std::nullopt);
        publishRoutingLocked();
        if (configurationDepth_ > 0) return;
    }
    reconcile();
}

std::vector<CaptureOutputRef> CaptureSession::outputs() const
{
    std::lock_guard lock(mutex_);
    return outputs_;
}

bool CaptureSession::containsOutput(const CaptureOutputRef& output) const
{
    std::lock_guard lock(mutex_);
    return std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end();
}

// Inside an open configuration this only sets the flag, and the commit opens the streams.
// Repeating the call leaves streams that are already open as wanted untouched.
void CaptureSession::startRunning()
{
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    reconcile();
}

void CaptureSession::stopRunning()
{
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    reconcile();
}

// Reports what was asked for, not whether a stream is up: a failed stream does not clear running_.
bool CaptureSession::isRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

int CaptureSession::addVideoObserver(VideoObserver observer)
{
    int id;
    {
        std::lock_guard lock(mutex_);
        id = nextObserver_++;
        observers_.emplace(id, std::move(observer));
        publishRoutingLocked();
    }
    // The first observer may be the only reason to open the camera, so the streams are checked
    // again even though no input or output changed.
    reconcile();
    return id;
}

void CaptureSession::removeVideoObserver(int id)
{
    {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
        publishRoutingLocked();
    }
    reconcile();
}

// Called with mutex_ held. A published Routing is never edited, since stream threads read it after
// releasing the lock; a new one is built and swapped in.
void CaptureSession::publishRoutingLocked()
{
    auto routing = std::make_shared<Routing>();
    for (const auto& output : outputs_) {
        (output->mediaType() == CaptureMediaType::video ? routing->video : routing->audio).push_back(output);
    }
    for (const auto& [id, observer] : observers_) routing->observers.push_back(observer);
    routing_ = std::move(routing);
}

void CaptureSession::reconcile()
{
    // Taken before mutex_, so callers must have released mutex_. A second caller waits here and
    // then decides from the streams the first one recorded.
    std::lock_guard serial(reconcileMutex_);
    std::unique_ptr<CaptureStream> closeVideo;
    std::unique_ptr<CaptureStream> closeAudio;
    std::optional<StreamKey> wantVideo;
    CaptureDeviceRef wantAudio;
    {
        std::lock_guard lock(mutex_);
        if (configurationDepth_ > 0) return;
        auto camera = inputLocked(CaptureMediaType::video);
        auto microphone = inputLocked(CaptureMediaType::audio);
        bool videoConsumers = !routing_->video.empty() || !routing_->observers.empty();
        // The video connection exists while a camera input and the output share the session.
        for (const auto& output : routing_->video) {
            // The cast relies on every output of media type video being a CaptureVideoDataOutput.
            auto* video = static_cast<CaptureVideoDataOutput*>(output.get());
            if (!camera) {
                video->setConnection(std::nullopt);
            } else if (!video->connection()) {
                // Only a missing connection is created, so a mirroring choice survives later
                // reconciles. Once a reconcile finds no camera the choice is gone, and the next
                // camera starts with the defaults.
                video->setConnection(CaptureVideoDataOutput::Connection{});
            }
        }
        // wantVideo stays empty when the session is stopped or nobody consumes pictures; the
        // comparison below then closes the open stream and nothing is opened.
        if (running_ && camera && videoConsumers) {
            const auto& device = camera->device();
            wantVideo = StreamKey{device, device->activeFormat(), device->activeVideoMinFrameDuration()};
        }
        if (running_ && microphone && !routing_->audio.empty()) wantAudio = microphone->device();
        // The second test covers a failed stream: streamStatus() takes videoStream_ away but
        // leaves videoKey_, so the keys still match while no stream exists, and this reconcile
        // opens it again.
        if (videoKey_ != wantVideo || (!videoStream_ && wantVideo)) {
            closeVideo = std::move(videoStream_);
            videoKey_.reset();
        } else {
            wantVideo.reset(); // already open as wanted
        }
        if (audioDevice_ != wantAudio || (!audioStream_ && wantAudio)) {
            closeAudio = std::move(audioStream_);
            audioDevice_.reset();
        } else {
            wantAudio.reset();
        }
    }
    // Closed with mutex_ free, and before anything is opened, so an old stream of a camera is gone
    // when its replacement is requested.
    closeVideo.reset();
    closeAudio.reset();

    // Streams call back with a plain pointer: every stream is destroyed (which waits for its
    // callbacks) before the session's members go away.
    // Opening returns at once (the stream comes up in the provider's background); its status
    // comes back on the main queue.
    if (wantVideo && wantVideo->format) {
        auto stream = provider_->openVideo(wantVideo->device, *wantVideo->format, wantVideo->frameDuration,
                                           [this](const SampleBufferRef& buffer) { deliverVideo(buffer); });
        std::lock_guard lock(mutex_);
        // Numbered before the status callback is attached. If this stream gets 5 and its
        // replacement 6, a late status carrying 5 no longer matches and is ignored. Camera and
        // microphone streams draw from the same counter.
        videoNumber_ = ++streamsOpened_;
        if (stream) watchStatus(*stream, CaptureMediaType::video, videoNumber_);
        videoStream_ = std::move(stream);
        videoKey_ = wantVideo;
    }
    if (wantAudio) {
        auto stream = provider_->openAudio(wantAudio, [this](const SampleBufferRef& buffer) { deliverAudio(buffer); });
        std::lock_guard lock(mutex_);
        audioNumber_ = ++streamsOpened_;
        if (stream) watchStatus(*stream, CaptureMediaType::audio, audioNumber_);
        audioStream_ = std::move(stream);
        audioDevice_ = wantAudio;
    }
}

void CaptureSession::setStreamStatusObserver(StreamStatusObserver observer)
{
    std::lock_guard lock(mutex_);
    statusObserver_ = std::move(observer);
}

// Runs with mutex_ held by reconcile(). The callback holds the session weakly, so a status
// arriving after the session is gone does nothing.
void CaptureSession::watchStatus(CaptureStream& stream, CaptureMediaType type, std::uint64_t number)
{
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    stream.onStatus([weak, type, number](const Result<void>& status) {
        if (auto self = weak.lock()) self->streamStatus(type, number, status);
    });
}

void CaptureSession::streamStatus(CaptureMediaType type, std::uint64_t number, const Result<void>& status)
{
    std::unique_ptr<CaptureStream> failed;
    StreamStatusObserver observer;
    {
        std::lock_guard lock(mutex_);
        const bool video = type == CaptureMediaType::video;
        if ((video ? videoNumber_ : audioNumber_) != number) return; // replaced meanwhile
        // A failed stream is let go (outside the lock: closing waits for a delivery under
        // way, which takes it); the session's next change asks for it again.
        if (!status) failed = std::move(video ? videoStream_ : audioStream_);
        // Copied so that it is called without mutex_; an observer can then use session methods
        // that take the lock.
        observer = statusObserver_;
    }
    // The failed stream is closed before the observer hears of it, so a change the observer makes
    // in response starts from a closed stream.
    failed.reset();
    if (observer) observer(type, status);
}

// Runs on the stream's thread. The snapshot keeps its outputs and observers alive through the
// loops, so one removed meanwhile may still get this buffer but not the next.
void CaptureSession::deliverVideo(const SampleBufferRef& buffer)
{
    std::shared_ptr<const Routing> routing;
    {
        std::lock_guard lock(mutex_);
        routing = routing_;
    }
    for (const auto& observer : routing->observers) observer(buffer);
    for (const auto& output : routing->video) output->deliver(buffer);
}

void CaptureSession::deliverAudio(const SampleBufferRef& buffer)
{
    std::shared_ptr<const Routing> routing;
    {
        std::lock_guard lock(mutex_);
        routing = routing_;
    }
    for (const auto& output : routing->audio) output->deliver(buffer);
}

} // namespace velmora
