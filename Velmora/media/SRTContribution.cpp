/*
 * Sends live camera pictures and sound as an MPEG transport stream over SRT. Pictures pass an
 * optional HLG check and PQ conversion, then encoder, muxer and sender; sound is converted, lined
 * up with the pictures and encoded before it reaches the same muxer. A start connects the sender
 * before it builds the chain, and a stop takes the chain down from encoders to sender.
 * pipelineMutex_ guards the chain, audioMutex_ the sound conversion and audioEncoderMutex_ the
 * audio encoder pointer; where they nest, they are taken in that order. Run tickets keep late
 * events away from a newer stream.
 */
#include "Velmora/media/SRTContribution.h"

#include "Velmora/media/ContributionAudioEncoder.h"
#include "Velmora/media/LogIdentity.h"
#include "Velmora/media/MediaTicks.h"
#include "Velmora/media/codec/PQVideoConverter.h"
#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "Velmora/media/srt/SRTSender.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

constexpr int bytesPerTransportPacketOnTheWire = 1504; // 188 × 8: a packet's bits over a byte

// A start has no earlier orientation to keep, so whatever is not one of the two landscape values
// becomes portrait.
VideoOrientation startOrientation(CaptureVideoOrientation orientation)
{
    switch (orientation) {
    case CaptureVideoOrientation::landscapeRight: return VideoOrientation::landscapeRight;
    case CaptureVideoOrientation::landscapeLeft: return VideoOrientation::landscapeLeft;
    default: return VideoOrientation::portrait;
    }
}

// Unlike startOrientation(), an orientation outside these three gives nullopt, and
// updateVideoState() then leaves the current one as it was.
std::optional<VideoOrientation> updatedOrientation(CaptureVideoOrientation orientation)
{
    switch (orientation) {
    case CaptureVideoOrientation::portrait: return VideoOrientation::portrait;
    case CaptureVideoOrientation::landscapeRight: return VideoOrientation::landscapeRight;
    case CaptureVideoOrientation::landscapeLeft: return VideoOrientation::landscapeLeft;
    default: return std::nullopt;
    }
}

bool isLandscape(VideoOrientation o) { return o != VideoOrientation::portrait; }

// The order of the checks is the precedence: with hlgEnabled, logEnabled and pqEnabled all set,
// the log name wins over PQ.
std::string modeName(const SRTConfig& config)
{
    if (!config.hlgEnabled) return "H.264 SDR";
    if (config.logEnabled) return "HEVC Main10 Apple Log";
    if (config.pqEnabled) return "HEVC Main10 PQ";
    return "HEVC Main10 HLG";
}

const char* audioCodecName(SRTAudioCodec codec) { return codec == SRTAudioCodec::aac ? "aac" : "opus"; }

// The returned function owns the converter through its captured shared_ptr, so the converter lives
// as long as the function or a copy of it.
Result<SRTContribution::PQConversion> makeDefaultPQConverter()
{
    auto created = PQVideoConverter::create();
    if (!created) return created.error();
    std::shared_ptr<PQVideoConverter> converter = std::move(*created);
    return SRTContribution::PQConversion([converter](const PixelBufferRef& image) { return converter->convert(image); });
}

} // namespace

int SRTContribution::senderQueueSize(StreamingQualityPreset preset)
{
    if (preset != StreamingQualityPreset::studio) return 2000;
    // Bits per second over bits per packet gives packets per second, so the queue holds one second
    // at the top bitrate: with the fallback, 30000000 / 1504 = 19946 packets, rounded down.
    return static_cast<int>(maximumBitrate(StreamingQualityPreset::studio).value_or(30000000) /
                            bytesPerTransportPacketOnTheWire);
}

std::shared_ptr<SRTContribution> SRTContribution::make() { return make(Environment{}); }

// The object has to be owned by a shared_ptr: startAsync(), makeSender() and buildChain() hand out
// weak_from_this(), which would be empty otherwise.
std::shared_ptr<SRTContribution> SRTContribution::make(Environment environment)
{
    return std::make_shared<SRTContribution>(Tag{}, std::move(environment));
}

// clock_ is bound through the member environment_, not the parameter, which has been moved from.
// environment_ must therefore be declared before clock_, and its clock must not be null.
SRTContribution::SRTContribution(Tag, Environment environment)
    : environment_(std::move(environment)), clock_(*environment_.clock)
{
}

SRTContribution::~SRTContribution()
{
    stop();
    // stop() cancels the timer only when a stream runs, so the timer is dropped here in either
    // case, on the queue that owns it.
    adaptationQueue_.sync([this] { adaptationTimer_.reset(); });
}

Result<void> SRTContribution::start(const SRTConfig& config, CaptureVideoOrientation orientation,
                                    CaptureDevicePosition position)
{
    // Without a ticket this start cannot be outdated by an earlier stop. The call blocks until the
    // connect has succeeded or failed.
    return startRun(config, orientation, position, std::nullopt);
}

// Works in three phases: claim the run and create the sender under pipelineMutex_, connect without
// it, then take it again to build the chain. Failures after the run is claimed go through
// stopLocked(), so a failed start leaves nothing half built, except where a newer stop or start
// has already taken over the state.
Result<void> SRTContribution::startRun(const SRTConfig& config, CaptureVideoOrientation orientation,
                                       CaptureDevicePosition position, std::optional<RunGeneration::Ticket> queuedAt)
{
    RunGeneration::Ticket run = 0;
    std::shared_ptr<SRTSender> sender;
    {
        MutexLock lock(pipelineMutex_);
        // A start on a running stream succeeds without effect; the new config is not looked at.
        if (isRunning_) return {};
        // A stop that came after this start was queued has ended it before it ran.
        if (queuedAt && !runs_.isCurrent(*queuedAt))
            return Error{"io.velmora.transport", -999, "SRT contribution stopped before it started"};
        startConfig_ = config;
        {
            // appendAudio() logs under audioMutex_ alone, so it reads this copy of the stream key
            // instead of startConfig_, which belongs to pipelineMutex_.
            MutexLock audioLock(audioMutex_);
            audioStreamID_ = config.streamKey;
        }
        // Must come before the first step that can fail: stopLocked() returns at once while
        // isRunning_ is false, and the error paths below would then clean up nothing.
        isRunning_ = true;
        run = runs_.advance();

        // stopLocked() leaves the converter in place, so the one of the previous run is dropped
        // here; otherwise a run without PQ would still convert.
        pqConverter_ = nullptr;
        if (config.pqEnabled) {
            auto converter = environment_.makePQConverter ? environment_.makePQConverter() : makeDefaultPQConverter();
            if (!converter) {
                stopLocked();
                return converter.error();
            }
            pqConverter_ = std::move(*converter);
        }
        pqConversionFailures_ = 0;
        requiresHLGInput_ = config.hlgEnabled;
        invalidHDRFrames_ = 0;
        loggedHDRInput_ = false;

        contributionOrientation_ = startOrientation(orientation);
        lastAppliedVideoPosition_ = position;
        swapGate_.open();

        auto created = makeSender(config, run);
        if (!created) {
            stopLocked();
            return created.error();
        }
        sender = std::move(*created);
        // Stored before the lock is released, because stop() reaches the connecting sender through
        // this member. The local copy keeps the sender alive if stopLocked() resets the member
        // during the connect.
        sender_ = sender;
    }

    // The first connect may take as long as the library's connect timeout. It runs without
    // pipelineMutex_, so the capture queue never waits on it (its appends find no encoder yet
    // and return) and stop() can cut it short.
    const Result<void> connected = sender->start();

    MutexLock lock(pipelineMutex_);
    // isRunning_ alone does not prove that this run is still the one. If run 4 is connecting, a
    // stop makes the number 5 and another start makes it 6: isRunning_ is true again, but for run
    // 6. Run 4 then leaves without stopLocked(), which would take down the newer stream.
    if (!isRunning_ || !runs_.isCurrent(run))
        return Error{"io.velmora.transport", -999, "SRT contribution stopped while starting"};
    if (!connected) {
        stopLocked();
        return connected.error();
    }
    const TransportProfile profile = TransportProfile::make(config, orientation);
    if (auto built = buildChain(config, profile); !built) {
        stopLocked();
        return built.error();
    }
    log::line(
        identified(strprintf("[SRTContribution] started video=%dx%d orientation=%s mode=%s audio=%s",
                             static_cast<int>(profile.video.size.width), static_cast<int>(profile.video.size.height),
                             rawValue(contributionOrientation_).c_str(), modeName(config).c_str(),
                             audioCodecName(config.audioCodec)),
                   logID()));
    return {};
}

void SRTContribution::startAsync(const SRTConfig& config, CaptureVideoOrientation orientation,
                                 CaptureDevicePosition position, std::function<void(Result<void>)> done)
{
    // The queue holds only a weak reference until the start runs, and the reference the start
    // holds goes back to the main queue with the outcome: the last one dropped on the start
    // queue would destroy the contribution (and the queue) from the queue's own thread.
    // The start carries the run it was queued in: a stop() before it runs ends it, even when
    // no stream runs yet for the stop to find.
    startQueue_.async([weak = weak_from_this(), queuedAt = runs_.ticket(), config, orientation, position,
                       done = std::move(done)]() mutable {
        // Stays the outcome when the contribution is destroyed before the queue reaches this
        // start, so done is still called, on the main queue.
        Result<void> result = Error{"io.velmora.transport", -999, "SRT contribution gone while starting"};
        std::shared_ptr<SRTContribution> self = weak.lock();
        if (self) result = self->startRun(config, orientation, position, queuedAt);
        MainQueue::post([self = std::move(self), done = std::move(done), result = std::move(result)] {
            if (done) done(result);
        });
    });
}

// Called with pipelineMutex_ held, before the sender is started, so that no event can precede its
// callback. Both callbacks carry the ticket of their run by value: reading runs_ when the event
// comes would make an old sender's event look current. The stream key is copied too, since logID()
// needs pipelineMutex_.
Result<std::shared_ptr<SRTSender>> SRTContribution::makeSender(const SRTConfig& config, std::uint64_t run)
{
    auto created = SRTSender::create(config.url(), static_cast<int>(config.latencyMicros), std::nullopt,
                                     senderQueueSize(config.qualityPreset), reconnectTimeoutSeconds, clock_,
                                     environment_.senderBridge);
    if (!created) return created.error();
    // Runs on the sender's queue, which must never hold the contribution's last reference
    // (dropping it there would stop the sender from its own queue): the contribution is
    // looked at on the main queue only.
    (*created)->onReconnectTimeout = [weak = weak_from_this(), run, streamKey = config.streamKey] {
        log::line(identified("[SRTContribution] reconnect timeout", streamKey));
        postGiveUp(weak, run);
    };
    (*created)->onFirstMediaSend = [sent = firstSentRun_, run] { sent->store(run); };
    return created;
}

// Called with pipelineMutex_ held and a connected sender_. The members own the muxer, the encoders
// and the sender, while the callbacks between them hold weak references: there is no ownership
// cycle, and output that arrives after a stop finds its target gone and is dropped. On an error
// the part built so far stays in the members for the caller's stopLocked().
Result<void> SRTContribution::buildChain(const SRTConfig& config, const TransportProfile& profile)
{
    const std::shared_ptr<SRTSender> sender = sender_;
    auto muxer = MPEGTSMuxer::make(profile, clock_, MPEGTSMuxer::TimeBase::earliestOfBoth);
    muxer->setPacketHandler([weakSender = std::weak_ptr<SRTSender>(sender)](const MPEGTSMuxer::Packet& packet) {
        if (auto s = weakSender.lock()) s->send(packet);
    });
    if (muxer->debugCaptureEnabled()) muxer->resetDebugCapture();
    // Stands after setPacketHandler(), through which the tables leave, and before an encoder is
    // connected, so that a receiver gets the tables ahead of the media they describe.
    muxer->emitTables(true);
    muxer_ = muxer;

    auto createdEncoder = VideoEncoder::create(profile.video, config.pqEnabled, config.logEnabled, false,
                                                 environment_.sessionFactory);
    if (!createdEncoder) return createdEncoder.error();
    std::shared_ptr<VideoEncoder> encoder = std::move(*createdEncoder);
    connectEncoder(*encoder, profile.video.fps);
    videoEncoder_ = encoder;
    videoProfile_ = profile.video;

    auto createdAudio = makeContributionAudioEncoder(config.audioCodec, 2, 128000, 48000.0);
    if (!createdAudio) return createdAudio.error();
    std::shared_ptr<AudioEncoder> audioEncoder = *createdAudio;
    audioEncoder->onPacket = [weak = weak_from_this(), weakMuxer = std::weak_ptr<MPEGTSMuxer>(muxer),
                              codec = audioCodecName(config.audioCodec),
                              streamKey = config.streamKey](const AudioEncoderPacket& packet) {
        // exchange(true) returns the previous value, so one packet per run is logged; stopLocked()
        // sets the flag back. The muxer is captured separately and does not depend on this lookup.
        if (auto self = weak.lock(); self && !self->loggedFirstEncodedAudioPacket_.exchange(true))
            log::line(identified(
                strprintf("[SRTContribution] first encoded audio packet bytes=%zu codec=%s", packet.data.size(), codec),
                streamKey));
        if (auto m = weakMuxer.lock()) m->appendAudio(packet);
    };
    {
        // Published once onPacket is set: from here on hasAudioEncoder() lets appendAudio()
        // through, and the audio thread may encode at once.
        MutexLock audioLock(audioEncoderMutex_);
        audioEncoder_ = audioEncoder;
    }

    adaptationQueue_.sync([&] { startAdaptiveBitrate(config, encoder, sender); });
    return {};
}

// muxer_ must be set before this call. The callback takes its weak reference from it now, and one
// taken from a null muxer_ would drop the encoder's whole output silently.
void SRTContribution::connectEncoder(VideoEncoder& encoder, int fps)
{
    encoder.onEncoded = [weakMuxer = std::weak_ptr<MPEGTSMuxer>(muxer_)](const VideoEncoder::CompressedFrame& frame) {
        if (auto m = weakMuxer.lock()) m->appendVideo(frame);
    };
    // The pictures come live: when the encoder falls behind (a loaded machine), a late picture
    // gives way to the newer one behind it, so that the stream's delay stays bounded instead
    // of growing for as long as the machine is busy.
    if (environment_.dropsLatePictures) encoder.dropLateFrames(clock_, VideoEncoder::liveSourceMaxWait(fps));
}

void SRTContribution::stop()
{
    MutexLock lock(pipelineMutex_);
    // Also when nothing runs: the starts queued until now are ended with it.
    runs_.advance();
    stopLocked();
}

// Callers hold pipelineMutex_ and neither audio mutex, since both are taken here. A second call
// does nothing. The chain comes down in the direction of the data, so packets that the audio
// encoder gives out on flush() still find a muxer and a sender.
void SRTContribution::stopLocked()
{
    if (!isRunning_) return;
    isRunning_ = false;
    lipSync_.reset();
    cancelAdaptiveBitrate();

    if (videoEncoder_) videoEncoder_->stop();
    std::shared_ptr<AudioEncoder> audioEncoder;
    {
        // Moving the pointer out under the lock waits for an encode() in progress and leaves null
        // for encodeAudio() to find. The flush can then run without the lock and without sound
        // being added beside it.
        MutexLock audioLock(audioEncoderMutex_);
        audioEncoder = std::move(audioEncoder_);
    }
    if (audioEncoder) audioEncoder->flush();
    videoEncoder_.reset();
    audioEncoder.reset();
    if (muxer_) {
        muxer_->reset();
        muxer_->stop();
    }
    muxer_.reset();
    if (sender_) sender_->stop();
    sender_.reset();

    {
        // Waits for an appendAudio() that had already passed its checks. Later calls are turned
        // back by isRunning_, so what is reset here stays reset until the next start.
        MutexLock audioLock(audioMutex_);
        audioConverter_.reset();
        loggedFirstAudioSample_ = false;
        loggedAudioConversion_ = false;
        // Sound that slipped in while the chain came down must not reach the next stream.
        lipSync_.reset();
    }
    loggedFirstVideoSample_ = false;
    loggedFirstEncodedAudioPacket_ = false;
    contributionOrientation_ = VideoOrientation::portrait;
    lastAppliedVideoPosition_.reset();
    lastAppliedCameraID_.reset();
    swapGate_.open();
    log::line(identified("[SRTContribution] stopped", logID()));
}

// The view points into startConfig_, so it is valid only while pipelineMutex_ is held, as a new
// start replaces the string. startConfig_ outlives the stop, which lets the "stopped" line still
// name its stream.
std::string_view SRTContribution::logID() const
{
    return startConfig_ ? std::string_view(startConfig_->streamKey) : std::string_view();
}

// Stops nothing itself: it tells the owner through onStopped_. Posting matters because
// appendVideo() comes here with pipelineMutex_ held, and the handler must be free to call stop(),
// which takes that mutex.
void SRTContribution::postGiveUp(std::weak_ptr<SRTContribution> weak, std::uint64_t run)
{
    MainQueue::post([weak = std::move(weak), run] {
        auto self = weak.lock();
        if (!self) return;
        // A give-up of a stream that was stopped (and perhaps another started) since is stale:
        // it must not stop the stream running now.
        if (!self->isRunning_ || !self->runs_.isCurrent(run)) return;
        if (auto onStopped = self->onStopped_.load()) onStopped();
    });
}

// Without a complete running chain this succeeds and does nothing, and captureChange is not
// called. Otherwise it either adjusts the running encoder or replaces it; captureChange belongs to
// the second path alone.
Result<void> SRTContribution::reconfigure(const SRTConfig& config, const std::function<Result<void>()>& captureChange)
{
    MutexLock lock(pipelineMutex_);
    if (!isRunning_ || !videoEncoder_ || !sender_ || !muxer_) return {};
    sender_->updateMaxQueueSize(senderQueueSize(config.qualityPreset));

    const int longer = std::max(config.width, config.height);
    const int shorter = std::min(config.width, config.height);
    const bool landscape = isLandscape(contributionOrientation_);
    // The config may give its two sides in either order; the current orientation decides which is
    // the width. 1920x1080 becomes 1080x1920 while the stream is portrait and stays 1920x1080 in
    // landscape.
    const Size wanted{double(landscape ? longer : shorter), double(landscape ? shorter : longer)};

    // With size and frame rate unchanged the encoder keeps running. The adaptive loop restarts
    // because its state came from the old config, and videoProfile_.bitrate must follow because
    // followFrameOrientation() builds its next encoder from that profile.
    if (videoProfile_.size == wanted && videoProfile_.fps == config.fps) {
        adaptationQueue_.sync([&, encoder = videoEncoder_, sender = sender_] { startAdaptiveBitrate(config, encoder, sender); });
        videoEncoder_->updateBitrate(config.bitrate);
        videoProfile_.bitrate = config.bitrate;
        return {};
    }

    const bool hevc = config.hlgEnabled || config.videoCodec == StreamingVideoCodec::hevc;
    const TransportProfile::Video profile = TransportProfile::Video::make(
        wanted, config.fps, hevc ? TransportProfile::VideoCodec::hevc : TransportProfile::VideoCodec::h264,
        config.bitrate, 1.0, TransportProfile::Video::BitrateMode::constant, std::nullopt,
        VideoOrientation::landscapeLeft, config.hlgEnabled, false);
    // Created while the old encoder is still in use: if this fails, neither the capture nor the
    // stream has been touched.
    auto created = VideoEncoder::create(profile, config.pqEnabled, config.logEnabled, true,
                                          environment_.sessionFactory);
    if (!created) return created.error();
    std::shared_ptr<VideoEncoder> encoder = std::move(*created);
    // Runs with pipelineMutex_ held, so it must not wait for a thread that is inside
    // appendVideo(). If it fails, only the new encoder is discarded and the old one carries on.
    if (captureChange) {
        if (auto changed = captureChange(); !changed) {
            encoder->stop();
            return changed.error();
        }
    }
    replaceVideoEncoder(std::move(encoder), profile, config);
    return {};
}

// Needs pipelineMutex_, a running videoEncoder_ and a muxer_. The old encoder is stopped before
// the muxer changes codec, so its pictures do not arrive under the new description. The adaptive
// loop holds a weak reference to one particular encoder and therefore has to be started again for
// the new one.
void SRTContribution::replaceVideoEncoder(std::shared_ptr<VideoEncoder> encoder,
                                          const TransportProfile::Video& profile, const SRTConfig& loopConfig)
{
    cancelAdaptiveBitrate();
    videoEncoder_->stop();
    // A codec change (H.264 <-> HEVC, SDR <-> HDR) must reach the program map before the
    // new encoder's first access unit, or the stream would describe the old codec.
    muxer_->updateVideoCodec(profile.codec);
    connectEncoder(*encoder, profile.fps);
    videoEncoder_ = encoder;
    videoProfile_ = profile;
    adaptationQueue_.sync([&, sender = sender_] { startAdaptiveBitrate(loopConfig, encoder, sender); });
}

// Runs on adaptationQueue_, where adaptationTimer_ is created, read and dropped. The old timer
// goes first, so a config that yields no state ends the loop. Each loop owns its state through the
// lambda, and the weak references keep a tick from prolonging the life of a stopped chain.
void SRTContribution::startAdaptiveBitrate(const SRTConfig& config, const std::shared_ptr<VideoEncoder>& encoder,
                                           const std::shared_ptr<SRTSender>& sender)
{
    adaptationTimer_.reset();
    auto initial = AdaptiveBitrateState::make(config);
    if (!initial) return;
    adaptationTimer_ = Timer::onQueue(
        adaptationQueue_, seconds(1.0), true,
        [state = std::make_shared<AdaptiveBitrateState>(*initial), weakEncoder = std::weak_ptr<VideoEncoder>(encoder),
         weakSender = std::weak_ptr<SRTSender>(sender)] { adaptBitrateTick(*state, weakEncoder, weakSender); },
        clock_);
}

// Must not take pipelineMutex_: other methods hold it while they wait on adaptationQueue_, and the
// two would block each other. The new bitrate goes to the encoder only; videoProfile_ keeps the
// configured value, so an encoder rebuilt after a rotation starts from that again.
void SRTContribution::adaptBitrateTick(AdaptiveBitrateState& state, const std::weak_ptr<VideoEncoder>& weakEncoder,
                                       const std::weak_ptr<SRTSender>& weakSender)
{
    auto sender = weakSender.lock();
    auto encoder = weakEncoder.lock();
    if (!sender || !encoder) return;
    const auto step = state.tick(sender->stats(SRTSender::StatsReader::adaptiveBitrate));
    if (!step) return;
    encoder->updateBitrate(step->bitrate);
    log::line(identified(step->logLine, sender->streamID().value_or("")));
}

void SRTContribution::cancelAdaptiveBitrate()
{
    adaptationQueue_.sync([this] { adaptationTimer_.reset(); });
}

// A picture that fails the HLG check or the conversion is dropped here, but its time has already
// reached lipSync_, so sound does not wait for pictures that are never sent.
void SRTContribution::appendVideo(const SampleBufferRef& sampleBuffer)
{
    if (!sampleBuffer || !isRunning_) return;
    // isRunning_ is tested again below because a stop may have finished while this thread waited
    // for the lock.
    MutexLock lock(pipelineMutex_);
    // No encoder yet: a start is still waiting for its first connect.
    if (!isRunning_ || !videoEncoder_) return;
    PixelBufferRef image = sampleBuffer->imageBuffer();
    if (!image) return;

    const MediaTime pts = sampleBuffer->presentationTimeStamp();
    // The callback may encode waiting sound on this video thread. That is why the audio encoder
    // has its own mutex: audioMutex_ may be held by appendAudio() at the same moment.
    if (pts.isValid()) lipSync_.noteVideo(pts, [this](const TransportAudioFrame& f) { encodeAudio(f); });

    // Counted before the checks, while toEncoder is counted after them, so the difference in the
    // report is the number of pictures refused on the way.
    ++frameTrace_.arrived;
    const Clock::TimePoint now = clock_.now();
    if (frameTrace_.lastArrival)
        frameTrace_.maxArrivalGap =
            std::max(frameTrace_.maxArrivalGap, std::chrono::duration<double>(now - *frameTrace_.lastArrival).count());
    frameTrace_.lastArrival = now;

    if (requiresHLGInput_ && !passesHLGCheck(*image)) return;

    if (pqConverter_) {
        PixelBufferRef converted = pqConverter_(image);
        if (!converted) {
            // The comparison is for equality, so an unbroken series of failures posts one give-up
            // and not one per picture; a success restarts the count. The ticket is this run's, as
            // starts and stops advance it under the mutex held here.
            if (++pqConversionFailures_ == giveUpFrameCount) postGiveUp(weak_from_this(), runs_.ticket());
            return;
        }
        pqConversionFailures_ = 0;
        if (!loggedFirstVideoSample_) log::system("[pq] converted native HLG to 10-bit BT.2020 PQ for SRT");
        image = std::move(converted);
    }

    // Placed after the steps that can drop a picture: the gate closed by updateVideoState() must
    // open for sound at a picture that really goes on, not at a refused one.
    if (const auto first = swapGate_.notePicture(pts))
        log::line(identified(strprintf("[SRTContribution] first post-swap video pts=%lld",
                                       static_cast<long long>(ticks90kHz(first->value, first->timescale))),
                             logID()));

    if (!loggedFirstVideoSample_) {
        loggedFirstVideoSample_ = true;
        log::line(identified(strprintf("[SRTContribution] first video sample %dx%d orientation=%s", image->width(),
                                       image->height(), rawValue(contributionOrientation_).c_str()),
                             logID()));
    }

    // Comes before encode(), so the first picture of the other shape already goes to the encoder
    // built for it.
    followFrameOrientation(*image);

    ++frameTrace_.toEncoder;
    // Counts gaps, not missing pictures: at 30 fps the normal step is about 0.033 s, and a step of
    // 0.2 s adds one hole however many pictures it swallowed.
    if (frameTrace_.lastPTS && (pts - *frameTrace_.lastPTS).seconds() > 0.1) ++frameTrace_.ptsHoles;
    frameTrace_.lastPTS = pts;

    if (videoEncoder_) videoEncoder_->encode(image, pts);

    if (frameTrace_.arrived % frameReportInterval == 0) reportFrames();
}

// Format, primaries, transfer and matrix must all match; one wrong tag refuses the picture. Only
// consecutive failures count, because a good picture sets the count to zero, so scattered bad ones
// do not end the stream.
bool SRTContribution::passesHLGCheck(const PixelBuffer& image)
{
    const ColorTags& tags = image.colorTags;
    const bool native = image.format() == PixelFormat::p010VideoRange && tags.primaries == ColorPrimaries::bt2020 &&
                        tags.transfer == TransferFunction::hlg && tags.matrix == YCbCrMatrix::bt2020;
    if (native) {
        invalidHDRFrames_ = 0;
        if (!loggedHDRInput_) {
            loggedHDRInput_ = true;
            log::line(
                identified("[SRTContribution] verified native input: x420 / BT.2020 / HLG / BT.2020 matrix", logID()));
        }
        return true;
    }
    if (++invalidHDRFrames_ == giveUpFrameCount) {
        log::line(identified(
            "[SRTContribution] HDR capture validation failed; stopping instead of sending mislabeled frames", logID()));
        postGiveUp(weak_from_this(), runs_.ticket());
    }
    return false;
}

// Compares shapes, not sizes: for a 1920x1080 stream a 1280x720 picture changes nothing, while a
// 1080x1920 picture swaps the sides of the profile. A square picture has no orientation and is
// ignored. If the new encoder cannot be created the old one stays, and the next picture of that
// shape tries again.
void SRTContribution::followFrameOrientation(const PixelBuffer& image)
{
    if (!videoEncoder_ || !startConfig_ || !sender_ || !muxer_) return;
    const int w = image.width();
    const int h = image.height();
    if (w == h) return;
    const bool imageWide = w > h;
    const bool profileWide = videoProfile_.size.width > videoProfile_.size.height;
    if (imageWide == profileWide) return;

    TransportProfile::Video profile = videoProfile_;
    std::swap(profile.size.width, profile.size.height);
    auto created = VideoEncoder::create(profile, startConfig_->pqEnabled, startConfig_->logEnabled, true,
                                          environment_.sessionFactory);
    if (!created) {
        log::line(
            identified(strprintf("[SRTContribution] couldn't rebuild the encoder for %dx%d frames", w, h), logID()));
        return;
    }
    // The shape alone cannot tell the two landscape directions apart, so a wide picture is
    // recorded as landscapeRight.
    contributionOrientation_ = imageWide ? VideoOrientation::landscapeRight : VideoOrientation::portrait;
    replaceVideoEncoder(std::move(*created), profile, *startConfig_);
    log::line(identified(strprintf("[SRTContribution] frames are %dx%d: stream is now %dx%d", w, h,
                                   static_cast<int>(profile.size.width), static_cast<int>(profile.size.height)),
                         logID()));
}

void SRTContribution::reportFrames()
{
    // In the report, -1 stands for a figure that could not be read, which keeps it apart from a
    // true zero.
    long long dropped = -1;
    if (sender_)
        if (const auto stats = sender_->stats(SRTSender::StatsReader::diagnostics)) dropped = stats->dropped;
    log::line(
        identified(strprintf("[frames] arrived %lld → encoder %lld, out %lld, holes in camera timestamps %lld, longest "
                             "arrival gap %d ms, SRT sender dropped %lld pkts",
                             static_cast<long long>(frameTrace_.arrived), static_cast<long long>(frameTrace_.toEncoder),
                             static_cast<long long>(videoEncoder_ ? videoEncoder_->encodedCount() : -1),
                             static_cast<long long>(frameTrace_.ptsHoles),
                             static_cast<int>(frameTrace_.maxArrivalGap * 1000), dropped),
                   logID()));
    // The longest gap is measured anew for each report; the other counters keep adding up.
    frameTrace_.maxArrivalGap = 0;
}

// The orientation is taken over even when the camera is unchanged. With an ID, a change between
// two cameras on the same side counts as a swap; without one, only the position can show it, and
// the last known ID is kept.
void SRTContribution::updateVideoState(CaptureVideoOrientation orientation, CaptureDevicePosition position,
                                       std::optional<std::string> cameraID)
{
    MutexLock lock(pipelineMutex_);
    if (const auto o = updatedOrientation(orientation)) contributionOrientation_ = *o;
    if (!cameraID) {
        if (lastAppliedVideoPosition_ == position) return;
        lastAppliedVideoPosition_ = position;
    } else {
        if (lastAppliedVideoPosition_ == position && lastAppliedCameraID_ == cameraID) return;
        lastAppliedVideoPosition_ = position;
        lastAppliedCameraID_ = cameraID;
    }
    // The new camera's pictures have little in common with the old ones, so a keyframe is asked
    // for, and sound is held off until notePicture() sees the first new picture.
    if (videoEncoder_) videoEncoder_->requestKeyframe();
    swapGate_.close();
    log::line(
        identified(strprintf("[SRTContribution] video state updated position=%s camera=%s, gating audio to first new "
                             "video PTS",
                             position == CaptureDevicePosition::front ? "front" : "back",
                             cameraID ? cameraID->c_str() : "unknown"),
                   logID()));
}

// Takes audioMutex_ and not pipelineMutex_, so sound does not wait while a picture is converted or
// an encoder is built. Nothing called from here may take pipelineMutex_: stopLocked() takes the
// two in the opposite order.
void SRTContribution::appendAudio(const SampleBufferRef& sampleBuffer, bool muted)
{
    if (!sampleBuffer || !isRunning_) return;
    MutexLock lock(audioMutex_);
    // No encoder yet: a start is still waiting for its first connect.
    if (!isRunning_ || !hasAudioEncoder()) return;
    const MediaTime pts = sampleBuffer->presentationTimeStamp();
    if (!swapGate_.admitsAudio(pts)) return;

    const PCMBuffer* pcm = sampleBuffer->pcm();
    if (!pcm || pcm->frameCount < 1) return;
    if (!loggedFirstAudioSample_) {
        loggedFirstAudioSample_ = true;
        const AudioFormat& f = pcm->format;
        log::line(identified(
            strprintf("[SRTContribution] first audio sample sr=%.1f ch=%d bits=%d float=%s interleaved=%s "
                      "bytes=%zu samples=%lld",
                      f.sampleRate, f.channels, bytesPerSample(f.sampleFormat) * 8,
                      f.sampleFormat == SampleFormat::f32 ? "true" : "false", f.interleaved ? "true" : "false",
                      pcm->data.size(), static_cast<long long>(pcm->frameCount)),
            audioStreamID_));
    }
    auto converted = audioConverter_.convert(*pcm);
    if (!converted) {
        // The flag is shared with the success message below, so a run logs either its first
        // failure or its first real conversion, whichever comes first, and not a line per buffer.
        if (!loggedAudioConversion_) {
            loggedAudioConversion_ = true;
            log::line(
                identified("[SRTContribution] audio conversion failed: " + converted.error().localizedDescription(),
                           audioStreamID_));
        }
        return;
    }
    if (!converted->passedThrough && !loggedAudioConversion_) {
        loggedAudioConversion_ = true;
        log::line(identified(strprintf("[SRTContribution] audio conversion in=%lld out=%d",
                                       static_cast<long long>(pcm->frameCount), converted->frames),
                             audioStreamID_));
    }
    if (converted->frames < 1) return;

    TransportAudioFrame frame;
    frame.pcmData = std::move(converted->pcm);
    // Muted sound is sent as zero samples, not left out, so the audio track continues with
    // unbroken timestamps.
    if (muted) std::fill(frame.pcmData.begin(), frame.pcmData.end(), std::uint8_t{0});
    frame.sampleCount = converted->frames;
    frame.channels = ContributionAudioConverter::outputChannels;
    frame.sampleRate = ContributionAudioConverter::outputSampleRate;
    frame.presentationTime = pts;
    lipSync_.appendAudio(std::move(frame), [this](const TransportAudioFrame& f) { encodeAudio(f); });
}

// The answer can be out of date as soon as the lock is released; encodeAudio() therefore tests the
// pointer again.
bool SRTContribution::hasAudioEncoder()
{
    MutexLock lock(audioEncoderMutex_);
    return audioEncoder_ != nullptr;
}

// Reached from both the audio and the video path. The encoder is used under the lock, so
// stopLocked() cannot take it away in the middle of a frame; with no encoder the frame is dropped.
void SRTContribution::encodeAudio(const TransportAudioFrame& frame)
{
    MutexLock lock(audioEncoderMutex_);
    if (audioEncoder_) audioEncoder_->encode(frame);
}

std::optional<TransportProfile::Video> SRTContribution::videoProfile()
{
    MutexLock lock(pipelineMutex_);
    // videoProfile_ keeps its last value after a stop, so the encoder decides whether there is a
    // profile to report; during the first connect there is none.
    if (!videoEncoder_) return std::nullopt;
    return videoProfile_;
}

VideoOrientation SRTContribution::contributionOrientation()
{
    MutexLock lock(pipelineMutex_);
    return contributionOrientation_;
}

bool SRTContribution::hasAdaptationTimer()
{
    // The timer belongs to the queue, so the question is asked there; the call must not come from
    // that queue, which would wait for itself.
    return adaptationQueue_.sync([this] { return adaptationTimer_ != nullptr; });
}

// The caller shares ownership, so the sender stays valid after a stop, though it is then a stopped
// one.
std::shared_ptr<SRTSender> SRTContribution::sender()
{
    MutexLock lock(pipelineMutex_);
    return sender_;
}

std::shared_ptr<VideoEncoder> SRTContribution::videoEncoder()
{
    MutexLock lock(pipelineMutex_);
    return videoEncoder_;
}

} // namespace velmora
