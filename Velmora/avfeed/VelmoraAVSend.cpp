/*
 * Sends a playing stream's pictures to a virtual camera and its sound to a virtual microphone.
 * Compressed samples wait in pending_ and are decoded here; pictures the player has decoded wait
 * in handedOver_; both end in handleFrame, which paces, converts and sends them. intakeMutex_
 * guards the waiting items and their flags, the serial queue_ owns the decoder, camera and
 * speaker, and the problem text is changed on the main thread. Sound reports when it leaves
 * through audioClock_, which then times the pictures. Each start is paired with a stop, run in
 * that order on the queue.
 */
#include "Velmora/avfeed/VelmoraAVSend.h"

#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"
#include "base/UserDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

constexpr int decoderPoolBuffers = 16;
// In seconds. At 60 fps pictures come 16.7 ms apart, so every second one is skipped and 30 fps
// remain; at 30 fps the gap is 33.3 ms and all pass.
constexpr double pacingGap = 0.025;
// pictureDecoded recognises its own problem by this prefix, so the shown text must keep starting
// with it.
constexpr const char* decodeFailedPrefix = "Couldn't decode the picture for Velmora AV (";

// Frames traced to standard error, counted from launch ("avTraceFrames"); read once.
std::atomic<std::int64_t>& traceFramesRemaining(UserDefaults& settings)
{
    static std::atomic<std::int64_t> remaining{0};
    static std::once_flag once;
    // The count is shared by all senders in the process, and only the settings of the first call
    // are read. A negative value counts as 0.
    std::call_once(once, [&] { remaining = std::max<std::int64_t>(0, settings.integerForKey("avTraceFrames")); });
    return remaining;
}

void writeError(const std::string& text) { std::fputs(text.c_str(), stderr); }

// A copy of a picture in memory of its own: the camera may hold a frame for a while, and the
// player's picture belongs to its decoder's small pool.
PixelBufferRef ownCopy(const PixelBuffer& picture)
{
    auto copy = PixelBuffer::create(picture.width(), picture.height(), picture.format());
    if (!copy) return nullptr;
    for (int p = 0; p < picture.planeCount(); ++p) {
        const auto& from = picture.plane(p);
        const auto& to = copy->plane(p);
        // The two buffers may pad their rows differently; the shorter stride keeps the copy inside
        // both, and each side steps by its own.
        const std::size_t row = std::min(from.stride, to.stride);
        for (int y = 0; y < from.height; ++y) std::memcpy(to.data + y * to.stride, from.data + y * from.stride, row);
    }
    // The pixels alone do not tell their colour space, so the tags must go along with them.
    copy->colorTags = picture.colorTags;
    copy->attachments = picture.attachments;
    return copy;
}

// Under the intake lock: the first of `items` for the send queue's turn, if any; `posted`
// (a turn is queued) clears once nothing more waits.
template <class Item>
std::optional<Item> takeFront(std::deque<Item>& items, bool& posted)
{
    std::optional<Item> item;
    if (!items.empty()) {
        item = std::move(items.front());
        items.pop_front();
    }
    // Cleared under the same lock as the removal: an item added afterwards finds false and queues
    // a new turn. Clearing it later could leave that item waiting with no turn to take it.
    if (items.empty()) posted = false;
    return item;
}

} // namespace

VelmoraAVSend& VelmoraAVSend::shared()
{
    static auto* instance = [] {
        auto* made = new std::shared_ptr<VelmoraAVSend>(make(Environment{}));
        // Never destroyed (a viewer may hold it until the statics go): at the process's end it
        // stops sending, as its destructor would, and its queue's worker ends.
        processEnd::add("io.velmora.av-send", [sender = made->get()] {
            // endSending touches what the queue owns, so it runs there, and before finish() ends
            // the worker.
            sender->queue_.sync([sender] {
                if (sender->running_) sender->endSending();
            });
            sender->queue_.finish();
        });
        return made;
    }();
    return **instance;
}

std::shared_ptr<VelmoraAVSend> VelmoraAVSend::make(Environment environment)
{
    // Work is queued with weak_from_this(), which needs an object owned by a shared_ptr.
    return std::shared_ptr<VelmoraAVSend>(new VelmoraAVSend(std::move(environment)));
}

// Fills the gaps in the environment with the real settings, outputs and format list, so a caller
// replaces only what it needs. The converter gets half the processor's threads, from 1 to 4: 8
// give 4, 16 also give 4, and an unknown count of 0 gives 1.
VelmoraAVSend::VelmoraAVSend(Environment environment)
    : environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : Clock::system()),
      converter_(
          [this]() -> std::optional<std::string> {
              // Reads the setting when called. A null settings pointer is replaced only in the
              // constructor's body, so this must not run before that.
              return environment_.settings->stringForKey("avSDRCurve");
          },
          int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)))
{
    if (!environment_.settings) environment_.settings = &UserDefaults::standard();
    if (!environment_.makeCameraOutput) {
        environment_.makeCameraOutput = [] { return VelmoraCameraOutput::make(VelmoraCameraDestination::compatibility); };
    }
    if (!environment_.makeAudioOutput) {
        environment_.makeAudioOutput = [] { return VelmoraAudioOutput::make(VelmoraCameraDestination::compatibility); };
    }
    if (!environment_.cameraFormats) environment_.cameraFormats = makeCameraFormatList();
    hdr_ = environment_.settings->boolForKey("avHDR");
    // hdr_ is the setting as callers see it, and hdrOut_ is the queue's copy. Nothing is queued
    // yet, so it can be written directly here.
    hdrOut_ = hdr_;
}

VelmoraAVSend::~VelmoraAVSend()
{
    // A queued call may hold the last reference, and then the destructor runs on the queue itself,
    // where sync would wait for itself forever.
    if (!queue_.isCurrent()) queue_.sync([this] {
        if (running_) endSending();
    });
}

// Seconds on the sender's clock. Arrival times, retry times and the audio clock are compared with
// each other, so they must share this base.
double VelmoraAVSend::hostNow() const { return std::chrono::duration<double>(clock_.now().time_since_epoch()).count(); }

std::string VelmoraAVSend::stringSetting(const std::string& key, const std::string& fallback) const
{
    return environment_.settings->stringForKey(key).value_or(fallback);
}

void VelmoraAVSend::waitForQueue()
{
    // The intake drains one sample per turn, each turn queueing the next: wait for the last,
    // then once more for the picture it queued.
    for (;;) {
        // Waited for with the intake lock free, because the turns being waited for take it.
        queue_.sync([] {});
        std::lock_guard lock(intakeMutex_);
        if (!drainPosted_ && !handOverPosted_) break;
    }
    queue_.sync([] {});
}

void VelmoraAVSend::start(std::optional<bool> devicesPresent)
{
    if (active_) return;
    if (!devicesPresent)
        devicesPresent = virtualCameraDeviceID(VelmoraCameraDestination::compatibility).ok() &&
                         audioDeviceID(VelmoraCameraDestination::compatibility).has_value();
    // active_ stays false here, so nothing is sent and a later start looks for the devices again.
    if (!*devicesPresent) {
        problem_ = missingDevicesText;
        if (onChange) onChange();
        return;
    }
    problem_.reset();
    active_ = true;
    if (onChange) onChange();
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    // The queue is serial, so quick start and stop calls take effect in the order they were made.
    // The weak pointer keeps waiting work from holding the sender alive.
    queue_.async([weak] {
        if (auto self = weak.lock()) self->beginSending();
    });
}

void VelmoraAVSend::stop()
{
    if (!active_) return;
    active_ = false;
    {
        // The player's pictures go back to it now, not after the send queue's turn.
        std::lock_guard lock(intakeMutex_);
        // handOverPosted_ is left alone: the turn already queued finds nothing and clears it
        // itself.
        handedOver_.clear();
        handedPictures_ = 0;
    }
    if (onChange) onChange();
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) self->endSending();
    });
}

void VelmoraAVSend::setHDR(bool hdr)
{
    hdr_ = hdr;
    environment_.settings->set("avHDR", hdr);
    if (onChange) onChange();
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    // decode and handleFrame read hdrOut_ on the queue, so it changes between two pictures and
    // never in the middle of one.
    queue_.async([weak, hdr] {
        if (auto self = weak.lock()) self->hdrOut_ = hdr;
    });
}

void VelmoraAVSend::beginSending()
{
    // Only the sound output opens here. The camera waits for the first picture, since its size and
    // colour format come from that.
    running_ = true;
    auto speaker = environment_.makeAudioOutput();
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    // The microphone says when its helper went away and when sound flows again.
    speaker->setOnStatusChange([weak](const std::optional<std::string>& status) {
        auto self = weak.lock();
        if (!self) return;
        if (status) {
            self->reportProblem(status);
        } else {
            MainQueue::post([weak] {
                auto inner = weak.lock();
                // rfind from position 0 tests for a prefix. Sound flowing again clears only a
                // sound problem and leaves one about the picture on show.
                if (inner && inner->problem_ && inner->problem_->rfind("Velmora AV Audio: ", 0) == 0) {
                    inner->setProblemIfChanged(std::nullopt);
                }
            });
        }
    });
    if (auto started = speaker->start(); started) {
        speaker_ = std::move(speaker);
    } else {
        // speaker_ stays empty, so the sound is dropped while the pictures still go out.
        reportProblem("Velmora AV Audio: " + started.error().message);
    }
    log::line("[VelmoraAV] send on");
}

// Closes the outputs and clears the state of the run, on the queue. The camera gets black frames
// first so that its readers are not left with the last picture.
void VelmoraAVSend::endSending()
{
    // Turns already queued check this flag, so they do nothing once this one is over.
    running_ = false;
    if (camera_) {
        PixelBufferRef black;
        if (size_) {
            // The black frame must match the open camera in size and transfer function, so it is
            // made before those fields are reset.
            black = cameraHDR_ ? VelmoraPictureConverter::makeHDRBlackFrame(size_->width, size_->height, *cameraHDR_)
                               : converter_.makeBlackFrame(size_->width, size_->height);
        }
        if (black) {
            const double now = hostNow();
            for (int k = 0; k < 6; ++k) {
                // Each in a buffer of its own where the camera lends NV12 ones (a lent buffer
                // goes out once); the BGRA one is copied by the sink each time.
                PixelBufferRef frame = cameraHDR_ ? nullptr : lentBuffer(*size_);
                if (frame) {
                    VelmoraPictureConverter::fillBlack(*frame);
                } else {
                    frame = black;
                }
                // The six frames are handed over at once but stamped 1/30 s apart: now, now + 33
                // ms and so on to now + 167 ms.
                camera_->send(frame, MediaTime(std::int64_t((now + k / 30.0) * 1'000'000), 1'000'000));
            }
            // Let the black frames reach the camera before it stops.
            std::this_thread::sleep_for(environment_.blackFrameWait);
        }
        camera_->stop();
    }
    // Reset only after the black frames, because lentBuffer reads camera_, size_ and cameraHDR_.
    camera_.reset();
    size_.reset();
    lastPTS_.reset();
    cameraHDR_.reset();
    cameraRetryAt_.reset();
    decoder_.reset();
    decoderFormat_.reset();
    failureRun_ = 0;
    decodeProblem_ = false;
    {
        // The two posted flags are not touched, since they stand for turns that may still be in
        // the queue and that clear them on finding nothing.
        std::lock_guard lock(intakeMutex_);
        pending_.clear();
        awaitingKeyFrame_ = false;
        handedOver_.clear();
        handedPictures_ = 0;
        playerDecodes_ = false;
        resumeOwnDecode_ = false;
        restartNext_ = false;
    }
    if (speaker_) speaker_->stop();
    speaker_.reset();
    // An offset measured in this run would give the pictures of the next one wrong release times.
    audioClock_->reset();
    log::line("[VelmoraAV] send off");
}

// Can be called from the queue: the log line is written at once, while the visible text changes on
// the main thread. None clears the problem.
void VelmoraAVSend::reportProblem(const std::optional<std::string>& text)
{
    if (text) log::line("[VelmoraAV] problem: " + *text);
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    MainQueue::post([weak, text] {
        if (auto self = weak.lock()) self->setProblemIfChanged(text);
    });
}

void VelmoraAVSend::setProblemIfChanged(const std::optional<std::string>& text)
{
    // A failure that repeats with each picture notifies the owner once, not every time.
    if (problem_ == text) return;
    problem_ = text;
    if (onChange) onChange();
}

void VelmoraAVSend::sendVideo(const SampleBufferRef& sample)
{
    if (!active_ || !sample) return;
    // The sample already holds a picture, so it goes past the intake and the decoder.
    if (sample->imageBuffer()) {
        enqueueFrame(sample->imageBuffer(), sample->presentationTimeStamp());
        return;
    }
    if (sample->kind() != SampleBuffer::Kind::compressedVideo) return;
    // A sample without the NotSync mark is a key frame and can be decoded without earlier ones.
    const bool keyFrame = !sample->attachments().contains("NotSync");
    bool post = false, dropped = false;
    std::int64_t total = 0;
    {
        std::lock_guard lock(intakeMutex_);
        // The player decoded the samples before this one: this decoder has none of their
        // pictures to predict from.
        if (std::exchange(playerDecodes_, false)) resumeOwnDecode_ = true;
        if (resumeOwnDecode_) {
            // These samples are passed over without being counted as dropped, because the player
            // had shown the stream up to here.
            if (!keyFrame) return;
            resumeOwnDecode_ = false;
            restartNext_ = true;
        }
        // The test is skipped while waiting for a key frame, as pending_ has just been emptied.
        if (!awaitingKeyFrame_ && !pending_.empty()) {
            const MediaTime first = pending_.front().sample->presentationTimeStamp();
            const MediaTime last = sample->presentationTimeStamp();
            // A new timeline (a jump back or far ahead) counts as behind too: the bound holds.
            const bool behind = pending_.size() >= maxQueuedSamples ||
                                (first.isValid() && last.isValid() &&
                                 std::abs(last.seconds() - first.seconds()) > maxQueuedSeconds);
            if (behind) {
                // What waits depends on what went before it: all of it goes, up to a key frame.
                dropped_ += std::int64_t(pending_.size());
                pending_.clear();
                // If the sample at hand is itself a key frame, it passes the next test and is
                // queued at once, marked for a restart.
                awaitingKeyFrame_ = true;
                dropped = true;
            }
        }
        if (awaitingKeyFrame_ && !keyFrame) {
            ++dropped_;
            dropped = true;
        } else {
            const bool afterDrop = std::exchange(awaitingKeyFrame_, false);
            const bool resumed = std::exchange(restartNext_, false);
            // The restart mark goes with the first sample after a gap, so the decoder is flushed
            // just before that sample and not while older ones are still being decoded.
            pending_.push_back({sample, afterDrop || resumed});
            // True only when no turn was queued; otherwise the waiting turn also gets to this
            // sample.
            post = !std::exchange(drainPosted_, true);
        }
        total = dropped_;
    }
    // Logged after the lock is released and only when dropLog_ allows it, so a long backlog
    // neither blocks the intake nor fills the log.
    if (dropped && dropLog_.tick(clock_.now().time_since_epoch())) {
        log::line("[VelmoraAV] decoding is behind the stream: " + std::to_string(total) +
                  " samples dropped so far, waiting for the next key frame");
    }
    if (!post) return;
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) self->decodeNext();
    });
}

std::int64_t VelmoraAVSend::droppedSamples() const
{
    std::lock_guard lock(intakeMutex_);
    return dropped_;
}

// Takes a picture the player has decoded, which also switches the source from this object's own
// decoder to the player.
void VelmoraAVSend::sendPicture(const SampleBufferRef& picture)
{
    if (!active_ || !picture || !picture->imageBuffer()) return;
    bool post = false, dropped = false;
    std::int64_t total = 0;
    {
        std::lock_guard lock(intakeMutex_);
        playerTakesOver();
        // The time is taken on arrival, so waiting in the queue does not shift the picture's
        // timestamp.
        handedOver_.push_back({picture, 0, 0, hostNow()});
        if (++handedPictures_ > maxQueuedPictures) {
            // Failure entries are not counted and stay. A count above the limit means a picture is
            // there to be found, and the oldest goes so that the newest still gets out.
            const auto oldest = std::find_if(handedOver_.begin(), handedOver_.end(),
                                             [](const HandedOver& h) { return h.picture != nullptr; });
            handedOver_.erase(oldest);
            --handedPictures_;
            total = ++droppedPictures_;
            dropped = true;
        }
        post = !std::exchange(handOverPosted_, true);
    }
    if (dropped && pictureDropLog_.tick(clock_.now().time_since_epoch())) {
        log::line("[VelmoraAV] the devices are behind the player: " + std::to_string(total) +
                  " pictures dropped so far");
    }
    if (post) postHandOver();
}

void VelmoraAVSend::sendDecodeFailure(int status)
{
    if (!active_) return;
    bool post = false;
    {
        std::lock_guard lock(intakeMutex_);
        playerTakesOver();
        // A run of failures waits as one entry: the queue stays small however long it is.
        if (!handedOver_.empty() && !handedOver_.back().picture && handedOver_.back().failure == status) {
            // Failures 5, 5, a picture, then 5 again wait as three entries: 5 twice, the picture,
            // 5 once. Order and run lengths are both kept.
            ++handedOver_.back().failures;
        } else {
            handedOver_.push_back({nullptr, status, 1, 0});
        }
        post = !std::exchange(handOverPosted_, true);
    }
    if (post) postHandOver();
}

// Called with intakeMutex_ held. The first call after a compressed sample clears the intake; later
// ones return at once.
void VelmoraAVSend::playerTakesOver()
{
    // Compressed samples still waiting would only repeat the player's pictures.
    if (std::exchange(playerDecodes_, true)) return;
    pending_.clear();
    awaitingKeyFrame_ = false;
}

std::int64_t VelmoraAVSend::droppedPictures() const
{
    std::lock_guard lock(intakeMutex_);
    return droppedPictures_;
}

void VelmoraAVSend::postHandOver()
{
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) self->takeHandedOver();
    });
}

void VelmoraAVSend::takeHandedOver()
{
    std::optional<HandedOver> taken;
    bool more = false;
    {
        std::lock_guard lock(intakeMutex_);
        taken = takeFront(handedOver_, handOverPosted_);
        if (!taken) return;
        // Lowered under the lock together with the removal, so the count keeps matching the
        // pictures in handedOver_.
        if (taken->picture) --handedPictures_;
        more = handOverPosted_;
    }
    const HandedOver& next = *taken;
    // After a stop the entry is still taken out and dropped, so the intake empties either way.
    if (running_) {
        // The player decodes: a decoder of our own would only hold its pictures.
        decoder_.reset();
        decoderFormat_.reset();
        if (next.picture) {
            pictureDecoded();
            // Called directly, as this is already a turn of the queue. The last argument marks the
            // picture as the player's, to be copied before the camera may keep it.
            handleFrame(next.picture->imageBuffer(), next.picture->presentationTimeStamp(), next.hostTime, true);
        } else {
            // Replayed one by one so that the totals and the run length match what the player
            // reported.
            for (int k = 0; k < next.failures; ++k) noteDecodeFailure(next.failure);
        }
    }
    // One at a time: the sound queued meanwhile goes between.
    if (more) postHandOver();
}

void VelmoraAVSend::decodeNext()
{
    std::optional<Pending> next;
    bool more = false;
    {
        std::lock_guard lock(intakeMutex_);
        next = takeFront(pending_, drainPosted_);
        if (!next) return;
        more = drainPosted_;
    }
    // Decoding runs with the intake lock free, so sendVideo can go on adding samples meanwhile.
    decode(next->sample, next->restart);
    // One sample per turn: the pictures and the sound queued meanwhile go between.
    if (!more) return;
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) self->decodeNext();
    });
}

// Sends sound that has no stream time: it plays at the fixed 48 kHz rate but tells the audio clock
// nothing.
void VelmoraAVSend::sendAudio(const std::vector<std::int16_t>& samples, int channels)
{
    if (!active_ || samples.empty()) return;
    std::vector<std::byte> bytes(samples.size() * sizeof(std::int16_t));
    // The samples belong to the caller and may be gone before the turn comes, so their bytes are
    // copied now.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak, bytes = std::move(bytes), channels]() mutable {
        auto self = weak.lock();
        if (self && self->speaker_) self->speaker_->send(std::move(bytes), 48000, std::int32_t(channels));
    });
}

// Must be called once per packet, in order and on the queue, since it also stores the end and
// arrival time for the next call.
bool VelmoraAVSend::continuesAudioUnit(MediaTime presentationTime, std::int32_t frames, double arrival)
{
    // A packet is part of the unit before it when its sound follows that unit's without a gap
    // and it arrived with it: well within its own duration of the packet before (a stream
    // that sends each packet on its own delivers them a packet's duration apart).
    const double duration = double(frames) / 48000;
    bool continues = false;
    if (presentationTime.isValid() && lastAudioEnd_ && lastAudioArrival_) {
        const double start = presentationTime.seconds();
        // A packet of 480 frames lasts 10 ms: it continues the unit if it starts within 1 ms of
        // the last end and came less than 2.5 ms after the packet before.
        continues = std::abs(start - *lastAudioEnd_) < 0.001 && arrival - *lastAudioArrival_ < duration / 4;
    }
    lastAudioArrival_ = arrival;
    // A packet without a valid time leaves no end behind, so the one after it starts a new unit.
    lastAudioEnd_.reset();
    if (presentationTime.isValid()) lastAudioEnd_ = presentationTime.seconds() + duration;
    return continues;
}

void VelmoraAVSend::sendDecodedAudio(const std::vector<std::int16_t>& samples, int channels,
                                     MediaTime presentationTime, Clock::TimePoint arrival)
{
    // The channel count is a divisor below, so zero must be refused here.
    if (!active_ || samples.empty() || channels < 1) return;
    std::vector<std::byte> bytes(samples.size() * sizeof(std::int16_t));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    // Samples are interleaved: 960 of them in two channels are 480 frames.
    const auto frames = std::int32_t(samples.size() / std::size_t(channels));
    const double arrivalSeconds = std::chrono::duration<double>(arrival.time_since_epoch()).count();
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak, bytes = std::move(bytes), frames, channels, presentationTime, arrivalSeconds]() mutable {
        auto self = weak.lock();
        if (self && self->running_ && self->speaker_)
            self->sendTimedPCM(std::move(bytes), frames, channels, presentationTime, arrivalSeconds);
    });
}

void VelmoraAVSend::sendTimedPCM(std::vector<std::byte> bytes, std::int32_t frames, std::int32_t channels,
                                 MediaTime presentationTime, double arrival)
{
    VelmoraAudioOutput::LeaveHandler onQueued;
    if (presentationTime.isValid()) {
        const double stream = presentationTime.seconds();
        std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
        // Pairs the packet's stream time with the time its sound leaves, which is what lets
        // handleFrame place a picture beside it. Without a valid time the handler stays empty and
        // the sound is sent all the same.
        onQueued = [weak, clock = audioClock_, stream](double leavesAt) {
            auto self = weak.lock();
            if (self) clock->note(stream, leavesAt, self->hostNow());
        };
    }
    speaker_->send(std::move(bytes), 48000, channels, std::move(onQueued),
                   continuesAudioUnit(presentationTime, frames, arrival));
}

void VelmoraAVSend::decode(const SampleBufferRef& sample, bool restart)
{
    if (!running_ || !sample->formatDescription()) return;
    std::string mode = stringSetting("avSDRMode", "viewer");
    // The HDR choice is part of the mode, so switching it opens a new decoder at the next sample.
    if (hdrOut_) mode += "+hdr";
    const auto& format = sample->formatDescription();
    // A decoder fits one stream format, so a change of size or codec data in mid-stream needs a
    // new one. A new decoder has nothing to flush, hence the else below.
    if (!decoder_ || decoderMode_ != mode || !decoderFormat_ || !(*decoderFormat_ == *format)) {
        decoderMode_ = mode;
        decoderFormat_ = format;
        decoder_ = std::make_unique<VideoPictureDecoder>(decoderPoolBuffers, "[VelmoraAV]");
        ++decodersOpened_;
        log::line("[VelmoraAV] decoding " + std::to_string(format->width) + "x" + std::to_string(format->height) +
                  " for the camera");
    } else if (restart) {
        // After a gap the pictures kept for prediction no longer belong to what follows.
        decoder_->flush();
    }
    auto picture = decoder_->decode(*sample);
    if (!picture) {
        noteDecodeFailure(picture.error().code);
        return;
    }
    // No picture yet is not an error, as a decoder may need more samples first. It does not end a
    // run of failures either.
    if (!*picture) return;
    pictureDecoded();
    // Goes through the queue again rather than straight on, so sound queued meanwhile gets its
    // turn. waitForQueue syncs once more because of this step.
    enqueueFrame(*picture, sample->presentationTimeStamp());
}

void VelmoraAVSend::pictureDecoded()
{
    failureRun_ = 0;
    // The main thread is bothered only on the first good picture after a reported problem, not on
    // each one.
    if (!std::exchange(decodeProblem_, false)) return;
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    MainQueue::post([weak] {
        auto self = weak.lock();
        if (self && self->problem_ && self->problem_->rfind(decodeFailedPrefix, 0) == 0) {
            self->setProblemIfChanged(std::nullopt);
        }
    });
}

std::string VelmoraAVSend::decodeFailedText(int status)
{
    return decodeFailedPrefix + std::to_string(status) + ").";
}

void VelmoraAVSend::noteDecodeFailure(int status)
{
    ++decodeFailures_;
    // Logs failures 1, 61, 121 and so on; the total never resets within the sender's life.
    if (decodeFailures_ % 60 == 1) {
        log::line("[VelmoraAV] decode error " + std::to_string(status) + " (\xC3\x97" + std::to_string(decodeFailures_) +
                  ")");
    }
    // One damaged sample is no problem to show; a run of them with no picture is a stream
    // the camera will not get.
    if (++failureRun_ >= undecodableRun && !decodeProblem_) {
        decodeProblem_ = true;
        reportProblem(decodeFailedText(status));
    }
}

void VelmoraAVSend::enqueueFrame(PixelBufferRef buffer, MediaTime presentationTime)
{
    // Taken before queueing, so the timestamp shows when the picture was ready and not when its
    // turn came.
    const double hostTime = hostNow();
    std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
    queue_.async([weak, buffer = std::move(buffer), presentationTime, hostTime] {
        if (auto self = weak.lock()) self->handleFrame(buffer, presentationTime, hostTime);
    });
}

// A buffer of the camera's own to draw into, or null when the camera is closed, has another size,
// runs in HDR or does not lend NV12. Callers must have another way ready.
PixelBufferRef VelmoraAVSend::lentBuffer(Size size)
{
    if (!camera_ || size_ != size || cameraHDR_) return nullptr;
    if (camera_->lentPixelFormat() != PixelFormat::nv12VideoRange) return nullptr;
    return camera_->makePixelBuffer(size.width, size.height, PixelFormat::nv12VideoRange);
}

// Null also when the drawing fails; handleFrame then converts into a buffer of the converter's.
PixelBufferRef VelmoraAVSend::drawLent(const PixelBuffer& picture, Size size)
{
    PixelBufferRef frame = lentBuffer(size);
    if (!frame || !converter_.draw(picture, *frame)) return nullptr;
    return frame;
}

bool VelmoraAVSend::offersHDR(int width, int height, TransferFunction transfer) const
{
    return VirtualCameraSink::formatIndex(*environment_.cameraFormats, width, height, transfer).has_value();
}

// Runs on the queue for each picture: skip it if too close to the last, pick HDR passthrough or
// SDR conversion, open or reopen the camera if the format changed, then send.
void VelmoraAVSend::handleFrame(const PixelBufferRef& buffer, MediaTime presentationTime, double hostTime, bool borrowed)
{
    if (!running_) return;
    // A stream without valid times is paced by arrival instead.
    const double t = presentationTime.isValid() ? presentationTime.seconds() : hostTime;

    auto& trace = traceFramesRemaining(*environment_.settings);
    if (trace.load() > 0) {
        --trace;
        char line[128];
        std::snprintf(line, sizeof(line), "[VelmoraAV] frame pts %.4f last %.4f \xCE\x94 %.1f ms\n", t, lastPTS_.value_or(0),
                      lastPTS_ ? (t - *lastPTS_) * 1000.0 : 0.0);
        writeError(line);
    }
    // A step back of less than a second is skipped as out of order. A larger jump back is a new
    // timeline and passes, or a looping stream would stay frozen until it caught up.
    if (lastPTS_ && *lastPTS_ - 1.0 < t && t - *lastPTS_ < pacingGap) return;
    // Set before the conversion, so a picture that fails to convert still counts for the pacing.
    lastPTS_ = t;

    const int w = buffer->width(), h = buffer->height();
    const Size out = VelmoraPictureConverter::outputSize(w, h);
    // HDR passes through only where the camera has an HDR format of exactly this size;
    // elsewhere the picture is tone-mapped to SDR rather than failing on every frame.
    std::optional<TransferFunction> tf;
    PixelBufferRef frame;
    // Passthrough does no scaling, so the output size must equal the picture's. Portrait pictures
    // always take the SDR path.
    if (auto transfer = hdrTransferFunction(*buffer);
        hdrOut_ && out.width == w && out.height == h && w >= h && transfer && offersHDR(w, h, *transfer)) {
        frame = borrowed ? ownCopy(*buffer) : buffer;
        tf = transfer;
    } else {
        // For the first picture there is no camera to lend a buffer, so convert makes the frame,
        // and the camera is connected with it.
        frame = drawLent(*buffer, out);
        if (!frame) frame = converter_.convert(buffer, out.width, out.height);
    }
    if (!frame) {
        reportProblem(std::string(preparePictureFailedText));
        return;
    }

    // An open camera has one size and one transfer function, so a change in either, including
    // between HDR and SDR, closes it and opens another.
    if (!camera_ || size_ != out || cameraHDR_ != tf) {
        if (camera_) camera_->stop();
        camera_.reset();
        const double now = hostNow();
        // After a failed connection pictures are dropped until the retry time, so the blocking
        // connect does not run for each of them.
        if (cameraRetryAt_ && now < *cameraRetryAt_) return;
        auto camera = environment_.makeCameraOutput();
        if (auto connected = camera->connectAndWait(frame); !connected) {
            cameraRetryAt_ = now + std::chrono::duration<double>(environment_.reconnectInterval).count();
            reportProblem(connected.error().message);
            return;
        }
        cameraRetryAt_.reset();
        camera->setFrameRate(30, 1);
        // Readers of NV12 (most apps') then get frames drawn for them in the camera's own
        // buffers; without this the service converts every BGRA frame for them.
        if (!tf) {
            if (auto draws = camera->drawsAlso(PixelFormat::nv12VideoRange); !draws) {
                log::line("[VelmoraAV] the camera service takes BGRA only (" + draws.error().message +
                          "); it converts the frames for NV12 readers");
            }
        }
        // Stored only once connected; after a failure camera_ stays empty, and the next picture
        // past the retry time tries again.
        camera_ = std::move(camera);
        size_ = out;
        cameraHDR_ = tf;
        std::weak_ptr<VelmoraAVSend> weak = weak_from_this();
        // A working camera ends a picture problem; a sound problem stays until sound flows.
        MainQueue::post([weak] {
            auto self = weak.lock();
            // Also clears a decode or conversion problem, since a picture has now reached a
            // connected camera.
            if (self && !(self->problem_ && self->problem_->rfind("Velmora AV Audio: ", 0) == 0)) {
                self->setProblemIfChanged(std::nullopt);
            }
        });
        const std::string sizeText = std::to_string(out.width) + "x" + std::to_string(out.height);
        writeError("[VelmoraAV] camera on: " + sizeText + " " +
                   (tf ? std::string("HDR ") + transferFunctionName(*tf) : std::string("SDR")) + "\n");
        log::line("[VelmoraAV] camera on: " + sizeText + " " +
                  (tf ? std::string("HDR ") + transferFunctionName(*tf) + ", passthrough" : std::string("BGRA")) +
                  " 30 fps, from " + std::to_string(w) + "x" + std::to_string(h) + " " +
                  fourCCString(buffer->format()));
    }
    // With the sound's stream clock known, the picture leaves with the sound of its stream time.
    std::optional<double> releaseAt;
    if (const auto offset = audioClock_->offset(hostNow()); offset && presentationTime.isValid()) {
        // With an offset of 500.2 s, a picture at stream time 12.5 is released at 512.7 on the
        // host clock. Without an offset or a valid time, releaseAt stays empty.
        releaseAt = presentationTime.seconds() + *offset;
    }
    // The timestamp is host time in microseconds, not stream time, so it keeps running forward
    // when the stream jumps: 12.5 s becomes 12500000.
    camera_->send(frame, MediaTime(std::int64_t(hostTime * 1'000'000), 1'000'000), releaseAt);
}

} // namespace velmora
