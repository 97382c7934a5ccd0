#include "Velmora/capture/ScreenCapture.h"

#include "Velmora/capture/ScreenFrameConverter.h"
#include "Velmora/capture/ScreenHDR.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"
#include "base/UserDefaults.h"

#include <mutex>
#include <unistd.h>

namespace velmora {
namespace {

constexpr std::int32_t kPTSTimescale = 60000; // 1000 units per frame at 60 frames a second
constexpr std::int64_t kUnitsPerFrame = kPTSTimescale / 60;

std::optional<ScreenFrameStatus> frameStatus(const SampleBuffer& sample)
{
    const auto it = sample.attachments().find(screenFrameStatusKey);
    if (it == sample.attachments().end()) return std::nullopt;
    const auto* value = std::get_if<std::int64_t>(&it->second);
    if (!value || *value < 0 || *value > 5) return std::nullopt;
    return static_cast<ScreenFrameStatus>(*value);
}

} // namespace

// Everything the frames queue owns. Handlers posted to the queue hold it strongly (it holds
// nothing that points back to the capture); the frame timer holds it weakly.
struct ScreenCapture::Frames {
    explicit Frames(Clock& c) : clock(c) {}

    Clock& clock;
    // Guards `live` and is held while a sample's callbacks run: stop() clears `live` under it,
    // so once stop() returns nothing of the stopped stream reaches a callback, and stop() waits
    // only for a callback already under way, never for the queue.
    std::mutex deliveryMutex;
    std::uint64_t live = 0; // the start whose samples are handed out; 0: none

    // Guards onVideo and onAudio, which hosts may replace from any thread.
    std::mutex callbacksMutex;
    SampleCallback onVideo;
    SampleCallback onAudio;

    // Frames queue only.
    const ScreenStream* activeStream = nullptr;
    std::unique_ptr<ScreenFrameConverter> converter;
    SampleBufferRef latestFrame;
    std::unique_ptr<Timer> frameTimer;
    std::int64_t previewTick = 0;
    // The retimed feed: slot n of the current timer is presented at timerStart + n/60 s.
    Clock::TimePoint timerStart{};
    MediaTime firstPTS;
    std::int64_t lastSlot = -1;
    log::RateLimiter lateTicks;

    SampleCallback video()
    {
        std::lock_guard lock(callbacksMutex);
        return onVideo;
    }
    SampleCallback audio()
    {
        std::lock_guard lock(callbacksMutex);
        return onAudio;
    }

    /// Runs `handOut` while the start `token` is live; false (and nothing run) once stopped.
    template <class F>
    bool whileLive(std::uint64_t token, F&& handOut)
    {
        std::lock_guard lock(deliveryMutex);
        if (live != token) return false;
        handOut();
        return true;
    }
    void setLive(std::uint64_t token)
    {
        std::lock_guard lock(deliveryMutex);
        live = token;
    }

    void reset()
    {
        activeStream = nullptr;
        if (frameTimer) frameTimer->cancel();
        frameTimer.reset();
        latestFrame.reset();
        converter.reset();
    }
};

// Picker events arrive on the main thread but are still handled as posted work, so that a
// picker calling back from inside present() never re-enters the capture.
class ScreenCapture::PickerObserver final : public ScreenContentSharingPickerObserver {
public:
    explicit PickerObserver(std::weak_ptr<ScreenCapture> capture) : capture_(std::move(capture)) {}

    void contentSharingPickerDidUpdate(const ScreenContentFilter& filter) override
    {
        MainQueue::post([capture = capture_, filter] {
            if (auto self = capture.lock()) self->start(filter);
        });
    }
    void contentSharingPickerDidCancel() override
    {
        MainQueue::post([capture = capture_] {
            if (auto self = capture.lock()) self->awaitingSelection_ = false;
        });
    }
    void contentSharingPickerStartDidFail(const Error& error) override
    {
        MainQueue::post([capture = capture_, error] {
            if (auto self = capture.lock()) self->setError(error.localizedDescription());
        });
    }

private:
    std::weak_ptr<ScreenCapture> capture_;
};

std::shared_ptr<ScreenCapture> ScreenCapture::create(ScreenCaptureBackend& backend,
                                                           ScreenContentSharingPicker& picker, Clock& clock,
                                                           UserDefaults& defaults)
{
    std::shared_ptr<ScreenCapture> capture(new ScreenCapture(backend, picker, clock, defaults));
    capture->pickerObserver_ = std::make_shared<PickerObserver>(capture);
    return capture;
}

std::shared_ptr<ScreenCapture> ScreenCapture::create(ScreenCaptureBackend& backend,
                                                           ScreenContentSharingPicker& picker)
{
    return create(backend, picker, Clock::system(), UserDefaults::standard());
}

ScreenCapture::ScreenCapture(ScreenCaptureBackend& backend, ScreenContentSharingPicker& picker, Clock& clock,
                                   UserDefaults& defaults)
    : backend_(backend),
      picker_(picker),
      defaults_(defaults),
      frames_(std::make_shared<Frames>(clock)),
      queue_(framesQueueLabel)
{
}

ScreenCapture::~ScreenCapture()
{
    // Leaves no stream running and no timer armed; the queue then drains what is left.
    generation_++;
    frames_->setLive(0);
    if (stream_) stream_->stopCapture([](std::optional<Error>) {});
    stream_.reset();
    picker_.removeObserver(pickerObserver_.get());
    queue_.sync([frames = frames_] { frames->reset(); });
}

int ScreenCapture::addObserver(std::function<void()> changed)
{
    observers_.emplace(++nextObserver_, std::move(changed));
    return nextObserver_;
}

void ScreenCapture::removeObserver(int token) { observers_.erase(token); }

void ScreenCapture::publish()
{
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [token, changed] : observers) {
        if (changed) changed();
    }
}

void ScreenCapture::setError(std::optional<std::string> message)
{
    if (error_ == message) return;
    error_ = std::move(message);
    publish();
}

void ScreenCapture::setOnVideo(SampleCallback callback)
{
    std::lock_guard lock(frames_->callbacksMutex);
    frames_->onVideo = std::move(callback);
}

void ScreenCapture::setOnAudio(SampleCallback callback)
{
    std::lock_guard lock(frames_->callbacksMutex);
    frames_->onAudio = std::move(callback);
}

void ScreenCapture::presentPicker(StreamingQualityPreset quality)
{
    if (stream_) return;
    width_ = velmora::width(quality);
    height_ = velmora::height(quality);
    setError(std::nullopt);
    awaitingSelection_ = true;

    picker_.removeObserver(pickerObserver_.get());
    picker_.addObserver(pickerObserver_);
    ScreenContentSharingPickerConfiguration configuration;
    configuration.allowsSingleWindow = true;
    configuration.allowsSingleDisplay = true;
    configuration.excludedProcessIDs = {::getpid()};
    configuration.allowsChangingSelectedContent = false;
    picker_.setDefaultConfiguration(configuration);
    picker_.setActive(true);
    picker_.present();
}

void ScreenCapture::start(const ScreenContentFilter& filter)
{
    if (!awaitingSelection_ || stream_) return;
    awaitingSelection_ = false;
    const std::uint64_t token = generation_;

    ScreenStreamConfiguration configuration;
    outputHDR_ = backend_.supportsHDR() && ScreenHDR::load(defaults_) != ScreenHDR::off;
    configuration.hdr = outputHDR_;
    configuration.pixelFormat = PixelFormat::bgra;
    configuration.colorSpace = {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
    configuration.width = width_;
    configuration.height = height_;
    configuration.minimumFrameInterval = MediaTime(1, 60);
    configuration.queueDepth = 3;
    configuration.showsCursor = true;
    configuration.scalesToFit = true;
    configuration.preservesAspectRatio = true;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;

    std::weak_ptr<ScreenCapture> weakSelf = weak_from_this();
    auto made = backend_.makeStream(filter, configuration, [weakSelf](ScreenStream& stream, const Error& error) {
        MainQueue::post([weakSelf, weakStream = stream.weak_from_this(), error] {
            if (auto self = weakSelf.lock())
                self->stopCurrent(weakStream, "Screen sharing stopped: " + error.localizedDescription());
        });
    });
    if (!made.ok()) return startFailed(made.error(), token);
    std::shared_ptr<ScreenStream> stream = *made;

    auto handler = [frames = frames_, weakSelf, poster = queue_.poster(), token](
                       ScreenStream& from, const SampleBufferRef& sample, ScreenStreamOutputType type) {
        if (!sample || frames->activeStream != &from) return;
        if (type == ScreenStreamOutputType::audio) {
            frames->whileLive(token, [&] {
                if (auto audio = frames->audio()) audio(sample);
            });
            return;
        }
        const auto status = frameStatus(*sample);
        if (!status) return;
        const std::weak_ptr<ScreenStream> weakStream = from.weak_from_this();
        switch (*status) {
        case ScreenFrameStatus::idle: return;
        case ScreenFrameStatus::blank:
        case ScreenFrameStatus::suspended:
        case ScreenFrameStatus::stopped:
            frames->latestFrame.reset();
            MainQueue::post([weakSelf, weakStream] {
                if (auto self = weakSelf.lock())
                    self->stopCurrent(weakStream, "Screen capture was interrupted. Choose a screen again to resume.");
            });
            return;
        case ScreenFrameStatus::complete:
        case ScreenFrameStatus::started: break;
        }
        if (!sample->imageBuffer() || !frames->converter) return;
        auto converted = frames->converter->convert(sample->imageBuffer(), *sample);
        if (!converted.ok()) {
            MainQueue::post([weakSelf, weakStream, error = converted.error()] {
                if (auto self = weakSelf.lock())
                    self->stopCurrent(weakStream, "Screen format conversion failed: " + error.localizedDescription());
            });
            return;
        }
        frames->latestFrame = *converted;
        if (frames->frameTimer) return;

        // The frame timer: ticks every 1/60 s from now on, the first one at once.
        std::weak_ptr<Frames> weakFrames = frames;
        auto tick = [weakFrames, weakSelf, weakStream, token] {
            auto f = weakFrames.lock();
            auto s = weakStream.lock();
            if (!f || !s || f->activeStream != s.get() || !f->latestFrame) return;
            // The slot of this tick on the exact 1/60 s grid; a late queue skips slots rather
            // than queueing up ticks, so the feed stays on time.
            const auto elapsed = (f->clock.now() - f->timerStart).count();
            const std::int64_t slot = elapsed * 60 / 1'000'000'000;
            if (slot <= f->lastSlot) return;
            if (slot > f->lastSlot + 1) {
                if (auto n = f->lateTicks.tick(f->clock.now().time_since_epoch()))
                    log::line("[ScreenCapture] frames queue late, skipped " + std::to_string(n) + " frame slots");
            }
            f->lastSlot = slot;
            SampleTiming timing;
            timing.duration = MediaTime(1, 60);
            timing.presentationTimeStamp = MediaTime(f->firstPTS.value + slot * kUnitsPerFrame, kPTSTimescale);
            timing.decodeTimeStamp = MediaTime::invalid();
            SampleBufferRef copy = SampleBuffer::makeImage(f->latestFrame->imageBuffer(), timing);
            if (!copy) return;
            f->whileLive(token, [&] {
                if (auto video = f->video()) video(copy);
                if (++f->previewTick % 4 == 0) {
                    MainQueue::post([weakSelf, weakStream, copy] {
                        if (auto self = weakSelf.lock()) self->preview(copy, weakStream);
                    });
                }
            });
        };
        frames->timerStart = frames->clock.now();
        frames->firstPTS =
            MediaTime(frames->timerStart.time_since_epoch().count(), 1'000'000'000).convertScale(kPTSTimescale);
        frames->lastSlot = -1;
        frames->frameTimer = std::make_unique<Timer>(frames->clock, poster, frameInterval, true, tick);
        tick();
    };

    const auto added = stream->addStreamOutput(ScreenStreamOutputType::screen, handler, queue_);
    if (!added.ok()) return startFailed(added.error(), token);
    const auto addedAudio = stream->addStreamOutput(ScreenStreamOutputType::audio, handler, queue_);
    if (!addedAudio.ok()) return startFailed(addedAudio.error(), token);

    stream_ = stream;
    // Posted, not waited for: the queue may be busy converting a large frame. Samples reach the
    // queue only once the stream starts below, so they find the converter in place.
    frames_->setLive(token);
    queue_.async([frames = frames_, active = stream.get(), width = width_, height = height_, hdr = outputHDR_] {
        frames->activeStream = active;
        frames->converter = std::make_unique<ScreenFrameConverter>(width, height, hdr);
    });

    stream->startCapture([weakSelf, stream, token](std::optional<Error> error) {
        MainQueue::post([weakSelf, stream, token, error] {
            auto self = weakSelf.lock();
            if (!self || self->generation_ != token) {
                // A stop overtook this start: the fresh stream must not keep running.
                stream->stopCapture([](std::optional<Error>) {});
                return;
            }
            if (error) self->startFailed(*error, token);
        });
    });
}

void ScreenCapture::startFailed(const Error& error, std::uint64_t token)
{
    if (generation_ != token) return;
    stop();
    setError("Screen capture couldn\u2019t start: " + error.localizedDescription());
}

void ScreenCapture::stopCurrent(const std::weak_ptr<ScreenStream>& stream, const std::string& message)
{
    const auto current = stream.lock();
    if (!stream_ || stream_ != current) return;
    stop();
    setError(message);
}

void ScreenCapture::preview(const SampleBufferRef& frame, const std::weak_ptr<ScreenStream>& stream)
{
    const auto current = stream.lock();
    if (!stream_ || stream_ != current) return;
    if (!ready_) {
        ready_ = true;
        hdr_ = outputHDR_;
        publish();
        if (onReady) onReady(true, outputHDR_);
    }
    if (onPreview) onPreview(frame);
}

void ScreenCapture::stop()
{
    generation_++;
    awaitingSelection_ = false;
    std::shared_ptr<ScreenStream> old = std::move(stream_);
    stream_.reset();
    const bool changed = ready_ || hdr_;
    ready_ = false;
    hdr_ = false;
    if (changed) publish();
    if (onReady) onReady(false, false);
    picker_.removeObserver(pickerObserver_.get());
    picker_.setActive(false);
    // Nothing of the old stream is handed out from here on (a callback under way finishes
    // first); the queue cancels the timer and lets the converter go in its own time, before
    // anything a later start posts.
    frames_->setLive(0);
    queue_.async([frames = frames_] { frames->reset(); });
    // Stopping the old stream joins its threads; its late samples are already refused above.
    if (old) old->stopCapture([](std::optional<Error>) {});
}

} // namespace velmora
