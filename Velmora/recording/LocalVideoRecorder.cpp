/*
 * Encodes camera frames as HEVC and writes them with the sound into one movie per recording.
 * prepare() names the file and opens the recorder; buffers then pass through `processingQueue_`,
 * where the first valid frame makes the encoder and the first encoded picture makes the writer.
 * stop() queues finishOrCancel() behind them, which closes the movie on `finishQueue_`. `lock_`
 * guards the recording's state, `callbackMutex_` the handlers, and handlers run on the main
 * thread.
 */
#include "Velmora/recording/LocalVideoRecorder.h"

#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace velmora {
namespace {

constexpr const char* tag = "[LocalVideoRecorder] ";
constexpr std::size_t maximumHeldAudio = 256; // sound waiting for the first encoded picture

// Formats 16 random bytes as a version 4 UUID. The masks fix the version and variant bits: 0xAB in
// b[6] becomes 0x4B, 0xFF in b[8] becomes 0xBF.
std::string newUUID()
{
    std::random_device device;
    std::mt19937_64 random((std::uint64_t(device()) << 32) ^ device());
    std::uint8_t b[16];
    for (auto& byte : b) byte = std::uint8_t(random());
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminator make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Both the file's extension and the writer's container are chosen through this test, so they
// agree; any type but "mov" is MPEG-4.
bool isQuickTime(const std::string& fileType) { return fileType == "mov"; }

} // namespace

// The kind's number becomes the error code. `message` is used for a failed start or finish; the
// other two kinds have fixed texts.
Error LocalVideoRecorder::makeError(RecorderError kind, const std::string& message)
{
    const char* domain = "LocalVideoRecorder";
    switch (kind) {
    case RecorderError::writerStartFailed: return {domain, long(kind), "AVAssetWriter failed to start: " + message};
    case RecorderError::finishFailed: return {domain, long(kind), "AVAssetWriter failed to finish: " + message};
    case RecorderError::missingVideoInput: return {domain, long(kind), "AVAssetWriter video input could not be created."};
    case RecorderError::recordingNeverStarted:
        return {domain, long(kind), "Recording stopped before the first video frame arrived."};
    }
    return {domain, 0, message};
}

std::shared_ptr<LocalVideoRecorder> LocalVideoRecorder::create(Configuration configuration)
{
    return create(std::move(configuration), Dependencies{LibavCompressionSession::factory(), MovieWriter::libavFactory()});
}

std::shared_ptr<LocalVideoRecorder> LocalVideoRecorder::create(Configuration configuration, Dependencies dependencies)
{
    // Has to be owned by a shared_ptr: the main-thread callbacks rely on weak_from_this().
    return std::shared_ptr<LocalVideoRecorder>(new LocalVideoRecorder(std::move(configuration), std::move(dependencies)));
}

LocalVideoRecorder::LocalVideoRecorder(Configuration configuration, Dependencies dependencies)
    : config_(std::move(configuration)), deps_(std::move(dependencies))
{
    // Without a limit there is no slot object and the queue is unbounded. A limit of 0 or less is
    // raised to 1, as otherwise no buffer could get in.
    if (config_.maximumQueuedVideoBuffers)
        videoSlots_ = std::make_unique<BoundedSlots>("LocalVideoRecorder", std::max(*config_.maximumQueuedVideoBuffers, 1));
    if (config_.maximumQueuedAudioBuffers)
        audioSlots_ = std::make_unique<BoundedSlots>("LocalVideoRecorder", std::max(*config_.maximumQueuedAudioBuffers, 1));
}

LocalVideoRecorder::~LocalVideoRecorder()
{
    // The queued tasks hold a bare `this`, so they are waited for. The processing queue comes
    // first because finishOrCancel() on it may add work to the finish queue.
    processingQueue_.sync([] {});
    finishQueue_.sync([] {});
    MutexLock lock(lock_);
    if (encoder_) encoder_->invalidate();
    encoder_.reset();
    writer_.reset(); // an unfinished movie stays as its fragments
}

LocalVideoRecorder::RecorderState LocalVideoRecorder::state() const { return shownState_.load(); }

// Call with `lock_` held. `state_` is what the locked code decides by; the copy in `shownState_`
// lets state() answer without waiting for a frame being encoded.
void LocalVideoRecorder::setState(RecorderState state)
{
    state_ = state;
    shownState_.store(state);
}

void LocalVideoRecorder::setOnStart(std::function<void()> onStart)
{
    // A mutex apart from `lock_`, so that setting a handler does not wait for the encoder.
    MutexLock lock(callbackMutex_);
    onStart_ = std::move(onStart);
}

void LocalVideoRecorder::setOnFinish(std::function<void(Result<std::filesystem::path>)> onFinish)
{
    MutexLock lock(callbackMutex_);
    onFinish_ = std::move(onFinish);
}

void LocalVideoRecorder::setOnInterrupted(std::function<void(const std::string&)> onInterrupted)
{
    MutexLock lock(callbackMutex_);
    onInterrupted_ = std::move(onInterrupted);
}

std::string LocalVideoRecorder::interruptionText(const Error& error)
{
    // Both signs are checked, since libav returns errno values negated while the standard library
    // gives them positive; the text is the fallback for errors with another code.
    const bool full = error.code == ENOSPC || error.code == -ENOSPC || error.code == EDQUOT || error.code == -EDQUOT ||
                      error.message.find("No space left") != std::string::npos;
    if (full) return "Recording stopped: the disk is full. What was recorded until then is kept.";
    return "Recording stopped: the clip could not be written (" + error.message + "). What was recorded until then is kept.";
}

// Called with `lock_` held, from encoded() and processAudio(). finishOrCancel() takes that lock
// itself, so it is queued rather than called here.
void LocalVideoRecorder::interrupt(const Error& error)
{
    // Several buffers may fail in a row, but the user is told once. The flag also makes
    // processVideo() and processAudio() drop what still waits.
    if (interrupted_) return;
    interrupted_ = true;
    log::line(std::string(tag) + "writing failed, stopping: " + error.message);
    const std::string why = interruptionText(error);
    std::weak_ptr<LocalVideoRecorder> weak = weak_from_this();
    MainQueue::post([weak, why] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(const std::string&)> onInterrupted;
        {
            MutexLock lock(self->callbackMutex_);
            onInterrupted = self->onInterrupted_;
        }
        if (onInterrupted) onInterrupted(why);
    });
    // Queued behind the buffers already waiting: they are refused by the failed writer.
    processingQueue_.async([this] { finishOrCancel(); });
}

int LocalVideoRecorder::rotationDegrees(CaptureVideoOrientation requested, int width, int height)
{
    // A square frame counts as landscape. For a portrait request, 1920x1080 gives 90 and 1080x1920
    // gives 0.
    const bool portraitFrame = width < height;
    switch (requested) {
    case CaptureVideoOrientation::portrait: return portraitFrame ? 0 : 90;
    case CaptureVideoOrientation::portraitUpsideDown: return portraitFrame ? 0 : 270;
    case CaptureVideoOrientation::landscapeRight: return portraitFrame ? 180 : 0;
    case CaptureVideoOrientation::landscapeLeft: return 0;
    }
    return 0;
}

// Makes the folder and picks the file name before taking `lock_`; the movie itself is made later,
// in encoded().
Result<void> LocalVideoRecorder::prepare(CaptureVideoOrientation requestedOrientation)
{
    std::error_code error;
    std::filesystem::create_directories(config_.outputDirectory, error);
    if (error) return Error{"FileSystem", error.value(), error.message()};
    const auto name = config_.filenamePrefix + "-" + newUUID() + (isQuickTime(config_.fileType) ? ".mov" : ".mp4");
    const auto url = config_.outputDirectory / name;
    std::filesystem::remove(url, error); // a failure is ignored
    MutexLock lock(lock_);
    // A call during a recording reports success and leaves that recording as it is.
    if (state_ != RecorderState::idle) return {};
    if (encoder_) encoder_->invalidate();
    encoder_.reset();
    writer_.reset();
    writerError_.reset();
    heldAudio_.clear();
    sessionStarted_ = false;
    sessionStart_ = lastVideoPTS_ = MediaTime::invalid();
    outputURL_ = url;
    requestedOrientation_ = requestedOrientation;
    didEmitStart_ = false;
    appendFailed_ = false;
    interrupted_ = false;
    // Leaving idle is what opens appendVideo() and appendAudio(), which turn buffers away until
    // then.
    setState(RecorderState::preparing);
    log::line(std::string(tag) + "prepared writer -> " + name +
              " requestedOrientation=" + std::to_string(int(requestedOrientation)));
    return {};
}

void LocalVideoRecorder::appendVideo(const SampleBufferRef& buffer)
{
    if (!buffer || state() == RecorderState::idle) return;
    // With every slot taken the frame is dropped, so the capture thread does not wait. With a
    // limit of 3, a fourth frame is refused while three are queued or being processed.
    if (videoSlots_ && !videoSlots_->tryAcquire()) return;
    processingQueue_.async([this, buffer] {
        {
            MutexLock lock(lock_);
            processVideo(buffer);
        }
        // Given back only after processing, so the limit covers the frame in work too.
        if (videoSlots_) videoSlots_->release();
    });
}

void LocalVideoRecorder::appendAudio(const SampleBufferRef& buffer, bool muted)
{
    if (!buffer || state() == RecorderState::idle) return;
    if (audioSlots_ && !audioSlots_->tryAcquire()) return;
    // `muted` travels with its buffer, so a change of the mute switch leaves sound already queued
    // as it was.
    processingQueue_.async([this, buffer, muted] {
        {
            MutexLock lock(lock_);
            processAudio(buffer, muted);
        }
        if (audioSlots_) audioSlots_->release();
    });
}

void LocalVideoRecorder::stop()
{
    // Goes behind the buffers already queued, so frames handed in before the stop still reach the
    // movie.
    processingQueue_.async([this] { finishOrCancel(); });
}

void LocalVideoRecorder::drain()
{
    // In this order, as finishOrCancel() on the first queue adds to the second. Handlers posted to
    // the main thread are not waited for.
    processingQueue_.sync([] {});
    finishQueue_.sync([] {});
}

// Called under `lock_` for the first valid frame, whose size sets the encoder's. `encoder_` is
// assigned only after every step has succeeded, so a failure leaves none behind.
Result<void> LocalVideoRecorder::installEncoder(const SampleBuffer& frame)
{
    if (!outputURL_) return makeError(RecorderError::writerStartFailed, "missing output URL");
    const auto& picture = frame.imageBuffer();
    if (!picture) return makeError(RecorderError::missingVideoInput);
    if (!deps_.makeEncoder) return makeError(RecorderError::missingVideoInput);
    auto made = deps_.makeEncoder(
        {VideoCodecType::hevc, picture->width(), picture->height(), false},
        [this](int status, std::uint32_t, const SampleBufferRef& sample) VELMORA_NO_THREAD_SAFETY_ANALYSIS {
            encoded(status, sample); // runs inside encodeFrame()/completeFrames(), under lock_
        });
    if (!made) return makeError(RecorderError::writerStartFailed, made.error().message);
    auto encoder = std::move(*made);
    using Property = VideoCompressionSession::Property;
    encoder->setProperty(Property::realTime, true);
    encoder->setProperty(Property::averageBitRate, config_.videoBitrate);
    encoder->setProperty(Property::expectedFrameRate, std::int64_t(config_.frameRate));
    // At least one key frame every two seconds, 60 frames at 30 a second, in step with the
    // two-second fragments asked for in encoded().
    encoder->setProperty(Property::maxKeyFrameInterval, std::int64_t(2 * config_.frameRate));
    // Without reordering, pictures leave the encoder in the order they are shown.
    encoder->setProperty(Property::allowFrameReordering, false);
    if (const int status = encoder->prepareToEncodeFrames(); status != 0)
        return makeError(RecorderError::writerStartFailed, "encoder status " + std::to_string(status));
    encoder_ = std::move(encoder);
    rotation_ = rotationDegrees(requestedOrientation_, picture->width(), picture->height());
    log::line(std::string(tag) + "writer installed source=" + std::to_string(picture->width()) + "x" +
              std::to_string(picture->height()) + " requestedOrientation=" + std::to_string(int(requestedOrientation_)) +
              " transform=" + (rotation_ == 0 ? "identity" : "rotated"));
    return {};
}

void LocalVideoRecorder::processVideo(const SampleBufferRef& buffer)
{
    // Buffers that were queued before the recording ended are dropped here.
    if (state_ != RecorderState::preparing && state_ != RecorderState::recording) return;
    if (interrupted_) return;
    const MediaTime t = buffer->presentationTimeStamp();
    if (!t.isValid()) return;
    if (!encoder_) {
        if (auto installed = installEncoder(*buffer); !installed) {
            // The caller holds `lock_`, which resetToIdle() needs; report() only posts, so no
            // handler runs under the lock.
            resetToIdle();
            report(installed.error());
            return;
        }
    }
    bool announce = false;
    // The first frame's time becomes the movie's zero point, and from here on processAudio()
    // accepts sound.
    if (!sessionStarted_) {
        sessionStarted_ = true;
        sessionStart_ = t;
        setState(RecorderState::recording);
        if (!didEmitStart_) {
            didEmitStart_ = true;
            announce = true;
        }
    }
    // May run encoded() before it returns, which can set `writerError_`; hence the check right
    // after it.
    const int status = encoder_->encodeFrame(buffer->imageBuffer(), t, false);
    if (writerError_) {
        // The movie could not be made for the first encoded picture: the recording ends here.
        auto error = makeError(RecorderError::writerStartFailed, writerError_->message);
        resetToIdle();
        report(std::move(error));
        return;
    }
    if (status != 0) {
        log::line(std::string(tag) + "video append failed: encoder status " + std::to_string(status));
        appendFailed_ = true;
        return;
    }
    const MediaTime duration = buffer->duration();
    // The end of this frame, not its start, so that the last picture keeps its full time when
    // finish() closes the movie there. A frame at 10 s without a duration ends at 10 + 1/30 s at
    // 30 frames a second. The lower bound of 1 keeps the denominator from being zero.
    lastVideoPTS_ = t + (duration.isValid() && duration.value > 0 ? duration : MediaTime(1, std::max(config_.frameRate, 1)));
    if (announce && !appendFailed_) announceStart();
}

// Runs under `lock_`, inside a call to the encoder. The writer is made here and not in prepare(),
// because the video format is known only from an encoded picture.
void LocalVideoRecorder::encoded(int status, const SampleBufferRef& sample)
{
    if (status != 0 || !sample || writerError_) return;
    if (!writer_) {
        MovieWriter::Settings settings;
        settings.fileType = isQuickTime(config_.fileType) ? MovieWriter::FileType::quickTimeMovie : MovieWriter::FileType::mpeg4;
        settings.videoFormat = sample->formatDescription();
        settings.rotationDegrees = rotation_;
        settings.audio = MovieWriter::AudioSettings{config_.sampleRate, config_.channels, config_.audioBitrate};
        settings.fragmentInterval = MediaTime(2, 1);
        settings.sessionStart = sessionStart_;
        // The clip waits for the user's save in a private folder: the user's pictures stay theirs.
        settings.ownerOnly = true;
        auto made = deps_.makeWriter ? deps_.makeWriter(*outputURL_, settings)
                                     : Result<std::unique_ptr<MovieWriter>>(Error{"MovieWriter", -1, "No movie writer."});
        if (!made) {
            // Only noted: resetting now would destroy the encoder inside its own callback.
            // processVideo() or finishOrCancel() picks the error up.
            writerError_ = made.error();
            return;
        }
        writer_ = std::move(*made);
        // Held sound goes in as soon as there is a writer, in order of arrival and before the
        // sound still queued.
        for (auto& [pcm, time] : heldAudio_) writer_->appendAudio(pcm, time);
        heldAudio_.clear();
    }
    // Pictures that depend on others carry "NotSync"; its absence marks a key frame.
    const bool key = !sample->attachments().count("NotSync");
    if (auto appended = writer_->appendVideo(*sample, sample->presentationTimeStamp(), key); !appended) {
        // A writer in the failed state ends the recording; any other refusal is logged and costs
        // this one picture.
        if (writer_->status() == MovieWriter::Status::failed) interrupt(appended.error());
        else log::line(std::string(tag) + "video append failed: " + appended.error().message);
    }
}

// Makes a buffer of the same format, length and timing without copying the samples. Muted
// stretches thus still fill their place in the sound track, where dropping the buffers would leave
// a gap.
SampleBufferRef LocalVideoRecorder::silentCopy(const SampleBuffer& buffer)
{
    const PCMBuffer* pcm = buffer.pcm();
    if (!pcm || pcm->frameCount < 1 || pcm->data.empty()) return nullptr;
    return SampleBuffer::makeAudio(PCMBuffer::make(pcm->format, pcm->frameCount), buffer.timing());
}

void LocalVideoRecorder::processAudio(const SampleBufferRef& buffer, bool muted)
{
    // Sound that comes before the first frame is dropped, since the movie starts with that frame.
    if (state_ != RecorderState::recording || !sessionStarted_ || writerError_ || interrupted_) return;
    SampleBufferRef sample = buffer;
    if (muted) sample = silentCopy(*buffer);
    if (!sample || !sample->pcm() || !sample->presentationTimeStamp().isValid()) return;
    if (!writer_) {
        // At the limit the earliest sound is kept and newer buffers are dropped, so memory stays
        // bounded if no encoded picture comes.
        if (heldAudio_.size() < maximumHeldAudio) heldAudio_.emplace_back(*sample->pcm(), sample->presentationTimeStamp());
        return;
    }
    if (auto appended = writer_->appendAudio(*sample->pcm(), sample->presentationTimeStamp()); !appended) {
        if (writer_->status() == MovieWriter::Status::failed) interrupt(appended.error());
        else log::line(std::string(tag) + "audio append failed");
    }
}

// Ends the recording in one of two ways: with frames, the movie is finished; still preparing, it
// is cancelled and reported as never started. In any other state it returns, so a second stop
// during the finish does nothing.
void LocalVideoRecorder::finishOrCancel()
{
    std::shared_ptr<MovieWriter> writer;
    std::optional<std::filesystem::path> url;
    MediaTime end = MediaTime::invalid();
    std::optional<Error> writerError;
    bool started = false;
    {
        MutexLock lock(lock_);
        if (state_ == RecorderState::recording) {
            setState(RecorderState::finishing);
            started = true;
            // Every frame still inside the encoder reaches the writer first.
            if (encoder_) {
                // Has to come before `writer_` is moved out below: the flushed pictures go through
                // encoded(), which appends to it and may even create it.
                encoder_->completeFrames();
                encoder_->invalidate();
            }
        } else if (state_ != RecorderState::preparing) {
            return;
        }
        // Everything the finish needs is taken out under the lock, and before resetToIdle(), which
        // clears these members.
        writer = std::move(writer_);
        url = outputURL_;
        end = lastVideoPTS_;
        writerError = writerError_;
        if (!started) resetToIdle();
    }
    if (!started) {
        if (writer) writer->cancel();
        report(makeError(RecorderError::recordingNeverStarted));
        return;
    }
    // The state stays at finishing while this runs, so prepare() cannot start a new recording over
    // it.
    finishQueue_.async([this, writer, url, end, writerError] {
        Result<std::filesystem::path> result = makeError(RecorderError::finishFailed, "unknown");
        if (writerError) {
            // The encoder was flushed above, so this can be a writer that failed to open only
            // during that flush.
            result = makeError(RecorderError::finishFailed, writerError->message);
        } else if (!writer || !url) {
            // No writer means that not one picture came out of the encoder.
            result = makeError(RecorderError::finishFailed, "unknown");
        } else if (auto finished = writer->finish(end.isValid() ? std::optional<MediaTime>(end) : std::nullopt); !finished) {
            result = makeError(RecorderError::finishFailed, finished.error().message.empty() ? "unknown" : finished.error().message);
            // What reached the disk is a fragmented movie, readable up to its last fragment:
            // the user's, offered as it is rather than lost with the failed end.
            std::error_code error;
            // A failed file_size() gives the largest value, which is above 0, so the error has to
            // be checked too.
            if (std::filesystem::file_size(*url, error) > 0 && !error) {
                log::line(std::string(tag) + "finish failed, the clip stays fragmented: " + result.error().message);
                result = *url;
            }
        } else {
            std::error_code error;
            const auto size = std::filesystem::file_size(*url, error);
            // A finish without an error is not enough: an empty or missing file is reported as a
            // failure.
            if (error || size == 0) result = makeError(RecorderError::finishFailed, "writer completed with empty file");
            else result = *url;
        }
        {
            MutexLock lock(lock_);
            // Idle before the report, so that a handler can prepare the next recording, and
            // CameraClipKeeper, when called from it, no longer sees this one as running.
            resetToIdle();
        }
        report(std::move(result));
    });
}

// Call with `lock_` held. Clears everything that belongs to one recording but leaves the file on
// disk; only its path is forgotten. The encoder is invalidated before the writer goes, as its
// output is written there.
void LocalVideoRecorder::resetToIdle()
{
    if (encoder_) encoder_->invalidate();
    encoder_.reset();
    writer_.reset();
    writerError_.reset();
    heldAudio_.clear();
    sessionStarted_ = false;
    sessionStart_ = lastVideoPTS_ = MediaTime::invalid();
    outputURL_.reset();
    requestedOrientation_ = CaptureVideoOrientation::portrait;
    setState(RecorderState::idle);
    didEmitStart_ = false;
    appendFailed_ = false;
    interrupted_ = false;
}

// Posts the result, so it can be called with or without `lock_`. The weak pointer means that a
// recorder already destroyed reports nothing.
void LocalVideoRecorder::report(Result<std::filesystem::path> result)
{
    std::weak_ptr<LocalVideoRecorder> weak = weak_from_this();
    MainQueue::post([weak, result = std::move(result)] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(Result<std::filesystem::path>)> onFinish;
        {
            MutexLock lock(self->callbackMutex_);
            // Copied out so that the handler runs without the mutex and may itself call
            // setOnFinish().
            onFinish = self->onFinish_;
        }
        if (onFinish) onFinish(result);
    });
}

// Called under `lock_` from processVideo(), once the first frame was encoded without an error;
// posting keeps the handler out of the lock.
void LocalVideoRecorder::announceStart()
{
    std::weak_ptr<LocalVideoRecorder> weak = weak_from_this();
    MainQueue::post([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> onStart;
        {
            MutexLock lock(self->callbackMutex_);
            onStart = self->onStart_;
        }
        if (onStart) onStart();
    });
}

} // namespace velmora
