#include "Velmora/calls/CallGuestMedia.h"

#include "Velmora/calls/DesktopReturnCamera.h"
#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTContribution.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"

#include <algorithm>

namespace velmora {

namespace {

// The camera's own sending road, fed by the guest instead of the capture fan-out.
class ContributionPublisher final : public CallGuestMedia::Publisher {
public:
    Result<void> start(const SRTConfig& config) override
    {
        contribution_->setOnStopped([this] {
            if (onGaveUp) onGaveUp();
        });
        // A square picture reads the same either way up.
        return contribution_->start(config, CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::front);
    }
    void appendVideo(const SampleBufferRef& picture) override { contribution_->appendVideo(picture); }
    void appendAudio(const SampleBufferRef& sound, bool muted) override { contribution_->appendAudio(sound, muted); }
    void stop() override
    {
        contribution_->setOnStopped(nullptr);
        contribution_->stop();
    }

private:
    std::shared_ptr<SRTContribution> contribution_ = SRTContribution::make();
};

MediaTime mediaTime(Clock::TimePoint t)
{
    return MediaTime(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count(), 1000000);
}

} // namespace

std::shared_ptr<CallGuestMedia> CallGuestMedia::create(Environment environment)
{
    if (!environment.makeAudio) environment.makeAudio = [] { return DuplexCallAudio::create(); };
    if (!environment.makeCamera)
        environment.makeCamera = [] { return std::make_unique<DesktopReturnCamera>(CaptureDeviceProvider::shared()); };
    if (!environment.makePublisher) environment.makePublisher = [] { return std::make_shared<ContributionPublisher>(); };
    return std::shared_ptr<CallGuestMedia>(new CallGuestMedia(std::move(environment)));
}

CallGuestMedia::CallGuestMedia(Environment environment)
    : environment_(std::move(environment)), clock_(environment_.clock ? *environment_.clock : Clock::system())
{
}

CallGuestMedia::~CallGuestMedia() { stop(); }

std::optional<std::string> CallGuestMedia::streamPath(const std::string& requestID)
{
    if (!TalkbackController::isUUID(requestID)) return std::nullopt;
    return "conversation/" + requestID;
}

SRTConfig CallGuestMedia::streamConfig(const std::string& host, int port, const std::string& path)
{
    SRTConfig config;
    config.host = host;
    config.port = port;
    config.streamKey = "publish:" + path;
    config.width = side;
    config.height = side;
    config.bitrate = videoBitrate;
    config.fps = framesPerSecond;
    config.audioCodec = SRTAudioCodec::opus;
    config.latencyMicros = latencyMicros;
    config.videoCodec = StreamingVideoCodec::h264;
    config.qualityPreset = StreamingQualityPreset::wifi;
    return config;
}

CallGuestMedia::StreamAudio CallGuestMedia::streamAudioOf(const std::shared_ptr<SRTPlayer>& player)
{
    std::weak_ptr<SRTPlayer> weak = player;
    return [weak](StreamSound sound) {
        auto p = weak.lock();
        if (!p) return false;
        p->audioDecoder().setExternalOutput(std::move(sound));
        return true;
    };
}

SampleBufferRef CallGuestMedia::pictureSample(const RoomVideoFrame& frame)
{
    const int w = frame.width, h = frame.height;
    const std::size_t luma = std::size_t(w) * std::size_t(h);
    if (w < 2 || h < 2 || ((w | h) & 1) != 0 || frame.i420.size() < luma + luma / 2) return nullptr;
    auto picture = PixelBuffer::create(w, h, PixelFormat::nv12VideoRange);
    if (!picture) return nullptr;
    const auto& y = picture->plane(0);
    for (int row = 0; row < h; ++row)
        std::copy_n(frame.i420.data() + std::size_t(row) * std::size_t(w), w, y.data + std::size_t(row) * y.stride);
    // I420's separate chroma planes interleave into NV12's one.
    const std::uint8_t* u = frame.i420.data() + luma;
    const std::uint8_t* v = u + luma / 4;
    const auto& uv = picture->plane(1);
    for (int row = 0; row < h / 2; ++row) {
        std::uint8_t* line = uv.data + std::size_t(row) * uv.stride;
        for (int column = 0; column < w / 2; ++column) {
            line[2 * column] = *u++;
            line[2 * column + 1] = *v++;
        }
    }
    SampleTiming timing;
    timing.duration = MediaTime(1, framesPerSecond);
    timing.presentationTimeStamp = MediaTime(frame.timestampMicros, 1000000);
    return SampleBuffer::makeImage(std::move(picture), timing);
}

bool CallGuestMedia::join(const std::shared_ptr<TwoWayCamera>& call, StreamAudio streamAudio)
{
    stop();
    if (!call || !call->callActive() || !call->configuration() || call->configuration()->isHost ||
        !call->acceptedJoin())
        return false;
    const std::optional<std::string> path = streamPath(call->acceptedJoin()->id);
    if (!path) {
        log::line("[Duplex] guest media refused: the request id is not a UUID");
        return false;
    }
    const RunGeneration::Ticket run = run_.advance();
    running_ = true;
    path_ = path;
    call_ = call;
    microphoneMuted_->store(!call->speaking);

    // Beside what the call's other owners subscribed (the camera side's media, which leaves a
    // guest's call alone, and the screens).
    std::weak_ptr<CallGuestMedia> weak = weak_from_this();
    microphoneSubscription_ = call->setMicrophoneMuted.subscribe([weak](bool muted) {
        if (auto self = weak.lock()) self->setMicrophoneMuted(muted);
    });
    cameraSubscription_ = call->setCameraEnabled.subscribe([weak](bool enabled) {
        if (auto self = weak.lock()) self->setCameraEnabled(enabled);
    });
    endSubscription_ = call->onCallEnded.subscribe([weak] {
        if (auto self = weak.lock()) self->stop();
    });

    auto publisher = environment_.makePublisher();
    publisher->onGaveUp = [weak, run] {
        MainQueue::post([weak, run] {
            auto self = weak.lock();
            if (!self || !self->run_.isCurrent(run)) return;
            self->publishing_ = false;
            log::error("[Duplex] guest media: the media server stopped taking " + self->path_.value_or(""));
        });
    };
    publisher_ = publisher;

    queue_.async([this, weak, publisher, run] {
        // A join stopped before its pictures began sends none.
        if (!run_.isCurrent(run)) return;
        sending_ = publisher;
        sendingRun_ = run;
        lastPicture_.reset();
        lastCameraPicture_.reset();
        timer_ = Timer::onQueue(
            queue_, std::chrono::microseconds(1000000 / framesPerSecond), true,
            [weak] {
                if (auto self = weak.lock()) self->tick();
            },
            clock_);
    });
    startAudio(std::move(streamAudio), run);
    cameraWanted_ = call->cameraEnabled;
    if (cameraWanted_) switchCamera(run, true);

    // The first connect may take the library's whole connect timeout: on a queue of its own,
    // so that neither the devices nor the pictures wait for it (pictures that come meanwhile
    // find no encoder yet and are dropped).
    const SRTConfig config = streamConfig(environment_.host, environment_.port, *path);
    connectQueue_.async([this, weak, publisher, config, run] {
        if (!run_.isCurrent(run)) return;
        const Result<void> result = publisher->start(config);
        MainQueue::post([weak, run, result] {
            if (auto self = weak.lock()) self->published(run, result);
        });
    });
    log::line("[Duplex] guest media for " + *path + (call->cameraEnabled ? " with camera" : " without camera"));
    return true;
}

bool CallGuestMedia::joinWatching(const std::shared_ptr<TwoWayCamera>& call, const std::shared_ptr<SRTPlayer>& watched)
{
    const bool guestsCall = call && call->callActive() && call->configuration() && !call->configuration()->isHost &&
                            call->acceptedJoin() && streamPath(call->acceptedJoin()->id);
    if (!guestsCall) return false;
    // Borrowed: the call's end gives the stream back to the viewing rather than stopping it.
    if (watched && !call->player()) call->borrowPlayer(watched);
    return join(call, streamAudioOf(call->player()));
}

void CallGuestMedia::replaceWatched(const std::shared_ptr<SRTPlayer>& watched, StreamAudio streamAudio)
{
    auto call = call_.lock();
    if (!call || !watched || !call->playerBorrowed() || call->player() == watched) return;
    if (redirected_ && streamAudio_) streamAudio_({});
    call->borrowPlayer(watched);
    streamAudio_ = std::move(streamAudio);
    redirected_ = audio_ && redirectStream(audio_);
}

bool CallGuestMedia::redirectStream(const std::shared_ptr<DuplexCallAudio>& audio)
{
    if (!streamAudio_) return false;
    std::weak_ptr<DuplexCallAudio> weakAudio = audio;
    return streamAudio_([weakAudio](const std::vector<std::int16_t>& samples, int channels) {
        if (auto a = weakAudio.lock()) DuplexCallAudio::writeRemote(samples, channels, a->playback());
    });
}

void CallGuestMedia::startAudio(StreamAudio streamAudio, RunGeneration::Ticket run)
{
    auto audio = environment_.makeAudio();
    if (!audio) return;
    audio->onMicrophone = [publisher = publisher_, muted = microphoneMuted_](SampleBufferRef sound) {
        publisher->appendAudio(sound, muted->load());
    };
    // The canceller must hear what the viewer hears: the camera's stream plays through it.
    streamAudio_ = std::move(streamAudio);
    redirected_ = redirectStream(audio);
    audio_ = audio;
    // Opening the devices waits on PipeWire: on the devices' queue, the answer on the main one.
    deviceQueue_.async([this, weak = weak_from_this(), audio, run] {
        if (!run_.isCurrent(run)) return;
        Result<void> started = audio->start();
        if (started)
            openAudio_ = audio;
        else
            audio->stop();
        MainQueue::post([weak, run, started] {
            auto self = weak.lock();
            if (self && self->run_.isCurrent(run)) self->audioStarted(started);
        });
    });
}

void CallGuestMedia::audioStarted(const Result<void>& started)
{
    auto call = call_.lock();
    if (started) {
        audioRunning_ = true;
        if (call) call->audioStatus = "Echo cancellation on";
        return;
    }
    // Without call audio the stream plays by itself again and the camera gets the picture
    // only: an unprocessed microphone would send the camera its own sound back.
    if (redirected_ && streamAudio_) streamAudio_({});
    redirected_ = false;
    audio_.reset();
    log::error("[Duplex] guest call audio could not start: " + started.error().message);
    if (call) call->audioStatus = started.error().message;
}

void CallGuestMedia::stop()
{
    run_.advance();
    running_ = false;
    microphoneSubscription_.reset();
    cameraSubscription_.reset();
    endSubscription_.reset();
    call_.reset();
    if (redirected_ && streamAudio_) streamAudio_({});
    redirected_ = false;
    streamAudio_ = nullptr;
    audio_.reset();
    audioRunning_ = false;
    cameraWanted_ = false;
    cameraOn_ = false;
    publishing_ = false;
    std::shared_ptr<Publisher> publisher = std::move(publisher_);
    publisher_.reset();
    if (publisher) log::line("[Duplex] guest media stopped " + path_.value_or(""));
    path_.reset();
    microphoneMuted_->store(true);
    if (!publisher) return;
    // Closing the devices waits on PipeWire; the devices' queue closes what its starts opened
    // (a start still queued finds its run over and opens nothing). The publisher stops on the
    // picture queue once no picture can reach it; that also cuts a first connect short, whose
    // late answer carries a stale run number.
    deviceQueue_.async([this, publisher] {
        closeCamera();
        if (openAudio_) {
            openAudio_->stop();
            openAudio_.reset();
        }
        queue_.async([this, publisher] {
            if (sending_ == publisher) {
                timer_.reset();
                sending_.reset();
            }
            publisher->stop();
        });
    });
}

CallGuestMedia::State CallGuestMedia::state() const
{
    State s;
    s.running = running_;
    s.path = path_;
    s.microphoneMuted = microphoneMuted_->load();
    s.cameraOn = cameraOn_;
    s.audioRunning = audioRunning_;
    s.publishing = publishing_;
    return s;
}

void CallGuestMedia::setMicrophoneMuted(bool muted)
{
    if (running_) microphoneMuted_->store(muted);
}

void CallGuestMedia::setCameraEnabled(bool enabled)
{
    if (!running_) return;
    cameraWanted_ = enabled;
    switchCamera(run_.ticket(), enabled);
}

void CallGuestMedia::switchCamera(RunGeneration::Ticket run, bool on)
{
    // Made here, opened on the devices' queue: the switches run there in the order pressed, so
    // the last one decides, and each answer tells the camera as it then is.
    std::unique_ptr<ReturnCamera> made;
    if (on) made = environment_.makeCamera();
    deviceQueue_.async([this, weak = weak_from_this(), run, made = std::move(made)]() mutable {
        if (!run_.isCurrent(run)) return;
        if (made && !camera_)
            openCamera(std::move(made));
        else if (!made)
            closeCamera();
        MainQueue::post([weak, run, on = camera_ != nullptr] {
            auto self = weak.lock();
            if (self && self->run_.isCurrent(run)) self->cameraOn_ = on;
        });
    });
}

void CallGuestMedia::openCamera(std::unique_ptr<ReturnCamera> camera)
{
    std::weak_ptr<CallGuestMedia> weak = weak_from_this();
    const std::uint64_t cameraRun = ++cameraRun_;
    auto started = camera->start([weak, cameraRun](const RoomVideoFrame& frame) {
        auto self = weak.lock();
        if (!self || self->cameraRun_ != cameraRun) return;
        // A queue that falls behind loses camera pictures rather than growing.
        if (self->pendingPictures_.load() >= maximumPendingPictures) return;
        SampleBufferRef picture = pictureSample(frame);
        if (!picture) return;
        ++self->pendingPictures_;
        self->queue_.async([weak, cameraRun, picture] {
            auto media = weak.lock();
            if (!media) return;
            --media->pendingPictures_;
            // A picture that was on its way when the camera went off is not sent.
            if (media->cameraRun_ == cameraRun) media->sendPicture(picture, true);
        });
    });
    if (!started) {
        log::error("[Duplex] guest camera could not start: " + started.error().message);
        return;
    }
    camera_ = std::move(camera);
}

void CallGuestMedia::closeCamera()
{
    if (!camera_) return;
    ++cameraRun_;
    camera_->stop();
    camera_.reset();
    // Black pictures take over at once, not only when the last camera picture has aged.
    queue_.async([this] { lastCameraPicture_.reset(); });
}

void CallGuestMedia::published(std::uint64_t run, const Result<void>& result)
{
    // A stopped run's answer (also the error of a connect that stop() cut short) is stale.
    if (!run_.isCurrent(run) || !running_) return;
    if (!result) {
        log::error("[Duplex] guest media could not reach the media server: " + result.error().message);
        return;
    }
    publishing_ = true;
    log::line("[Duplex] guest media publishing " + path_.value_or(""));
}

void CallGuestMedia::tick()
{
    // The camera's pictures while they come, black ones in every gap: the stream's clock
    // never stops, and the sound held for its picture never waits long.
    const Clock::TimePoint now = clock_.now();
    if (lastCameraPicture_ && now - *lastCameraPicture_ < std::chrono::duration<double>(cameraSilenceSeconds)) return;
    if (!blackTemplate_) {
        auto picture = PixelBuffer::create(side, side, PixelFormat::nv12VideoRange);
        if (!picture) return;
        SampleTiming timing;
        timing.duration = MediaTime(1, framesPerSecond);
        blackTemplate_ = SampleBuffer::makeImage(std::move(picture), timing);
    }
    SampleTiming timing;
    timing.duration = MediaTime(1, framesPerSecond);
    timing.presentationTimeStamp = mediaTime(now);
    auto frame = SampleBuffer::makeImage(blackTemplate_->imageBuffer(), timing);
    if (auto black = privacy_.blackFrame(*frame)) sendPicture(black, false);
}

void CallGuestMedia::sendPicture(const SampleBufferRef& picture, bool fromCamera)
{
    // Not a picture more once a stop is asked, even before the publisher has stopped.
    if (!sending_ || !run_.isCurrent(sendingRun_)) return;
    const MediaTime pts = picture->presentationTimeStamp();
    // The encoder takes pictures in time order only: a camera picture captured before the
    // black one just sent waits for the next.
    if (lastPicture_ && !(*lastPicture_ < pts)) return;
    lastPicture_ = pts;
    if (fromCamera) lastCameraPicture_ = clock_.now();
    sending_->appendVideo(picture);
}

} // namespace velmora
