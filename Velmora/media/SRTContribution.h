// The sending road's pipeline for one outgoing stream: captured pictures and sound in, one
// live MPEG-TS stream pushed to the media server over SRT out.
//
// Owned by the capture fan-out, which starts, reconfigures and stops it and hands it every
// captured buffer. It builds one chain per stream: VideoEncoder and an AudioEncoder (AAC or
// Opus) feed MPEGTSMuxer, whose packets go to SRTSender. On the way in, pictures pass the HLG
// check and the HLG-to-PQ step when the stream asks for them, the encoder follows the
// pictures between portrait and landscape, and a camera swap holds the sound back until the
// new camera's first picture; sound is converted to 48 kHz stereo s16, muted when asked, and
// held until the picture of the same moment has arrived. A once-a-second loop on
// "io.velmora.bitrate-control" steps the video bitrate from the sender's statistics.
//
// Threads: the appends run on the caller's queue (the capture pipeline's, or the screen
// capture's); start, reconfigure, stop and updateVideoState on the owner's thread; startAsync
// runs start on the contribution's start queue and reports on the main queue. start
// holds no lock while the sender makes its first connect (up to the library's connect
// timeout): appends that come meanwhile find no encoder yet and return at once, and a stop()
// meanwhile ends the start with an error. A start or reconfigure that comes while another
// start waits for its connect does nothing. A queued start carries the run it was queued in
// (RunGeneration): a stop() that comes before it runs ends it too, so the last call wins.
//
// Locks, always taken in this order and never the other way round:
//   1. pipelineMutex_: the video path, the life-cycle calls and the chain;
//   2. audioMutex_: the sound path;
//   3. audioEncoderMutex_: the audio encoder, reached by whichever path releases held sound.
// The swap gate and the lip-sync hold carry their own small locks, taken inside 1 or 2; the
// hold releases sound into the audio encoder under its lock, so 3 comes after it. None of
// the components' queues ever takes these locks, so synchronous calls into them cannot
// deadlock.
//
// onStopped is posted to the main queue, only when the contribution gives up by itself; a
// give-up is dropped there when its stream has been stopped since (even if another started).
#pragma once

#include "Velmora/media/AdaptiveBitrateState.h"
#include "Velmora/media/CameraSwapGate.h"
#include "Velmora/media/ContributionAudioConverter.h"
#include "Velmora/media/GuardedCallback.h"
#include "Velmora/media/LipSyncHold.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/TransportProfile.h"
#include "Velmora/media/srt/SRTCallerBridge.h"
#include "Velmora/platform/CaptureDevice.h"
#include "Velmora/platform/VideoCompressionSession.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "mediatypes/CaptureVideoOrientation.h"
#include "mediatypes/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class AudioEncoder;
class MPEGTSMuxer;
class SRTSender;
class Timer;
class VideoEncoder;

class SRTContribution final : public std::enable_shared_from_this<SRTContribution> {
public:
    /// What the contribution builds its chain on; tests replace the clock, the SRT bridge
    /// and the encoder's session.
    /// One HLG-to-PQ conversion: the PQ picture, or null when the input cannot be converted.
    using PQConversion = std::function<PixelBufferRef(const PixelBufferRef&)>;

    struct Environment {
        Clock* clock = &Clock::system();
        std::shared_ptr<SRTCallerBridge> senderBridge = SRTCallerBridge::libsrt();
        VideoCompressionSession::Factory sessionFactory; // empty: libavcodec
        /// Makes the stream's PQ converter; empty: PQVideoConverter.
        std::function<Result<PQConversion>()> makePQConverter;
        /// Pictures that wait too long for a busy encoder give way to newer ones (a live
        /// source); false: every picture is encoded however late (a feed faster than real time).
        bool dropsLatePictures = true;
    };

    /// Largest sender queue in packets; the studio preset's maximum bitrate / 1504 for studio.
    static int senderQueueSize(StreamingQualityPreset preset);
    static constexpr double reconnectTimeoutSeconds = 15.0;
    /// Frames in a row failing the HLG check, or PQ conversions in a row failing, before giving up.
    static constexpr int giveUpFrameCount = 90;
    static constexpr int frameReportInterval = 150;

    static std::shared_ptr<SRTContribution> make();
    static std::shared_ptr<SRTContribution> make(Environment environment);
    ~SRTContribution();
    SRTContribution(const SRTContribution&) = delete;
    SRTContribution& operator=(const SRTContribution&) = delete;

    /// Builds the chain and starts sending; nothing while a stream runs or starts. On failure
    /// every part built so far is torn down (stop()) and the first component error is returned;
    /// a stop() during the first connect makes it fail with -999.
    Result<void> start(const SRTConfig& config, CaptureVideoOrientation orientation, CaptureDevicePosition position)
        VELMORA_EXCLUDES(pipelineMutex_);
    /// start() on the contribution's own start queue: returns at once, and `done` gets start's
    /// outcome on the main queue (also when the contribution is gone by then: -999). A stop()
    /// after this call and before the start ran ends it: it never runs and reports -999. The first
    /// connect and the encoder's opening (a software encoder takes a few hundred milliseconds)
    /// then never hold the caller, the GUI thread among others.
    void startAsync(const SRTConfig& config, CaptureVideoOrientation orientation, CaptureDevicePosition position,
                    std::function<void(Result<void>)> done) VELMORA_EXCLUDES(pipelineMutex_);
    /// Applies a new quality to the running stream: in place when size and rate stay, else a
    /// new encoder after `captureChange` switched the capture. Errors leave the stream as it was.
    Result<void> reconfigure(const SRTConfig& config, const std::function<Result<void>()>& captureChange)
        VELMORA_EXCLUDES(pipelineMutex_);
    /// Tears the chain down; never calls onStopped.
    void stop() VELMORA_EXCLUDES(pipelineMutex_);

    /// One captured picture.
    void appendVideo(const SampleBufferRef& sampleBuffer) VELMORA_EXCLUDES(pipelineMutex_);
    /// One captured sound buffer; `muted` sends silence of the same length.
    void appendAudio(const SampleBufferRef& sampleBuffer, bool muted) VELMORA_EXCLUDES(audioMutex_);
    /// After a camera swap or a rotation: a new camera asks for a key frame and gates the sound.
    void updateVideoState(CaptureVideoOrientation orientation, CaptureDevicePosition position,
                          std::optional<std::string> cameraID) VELMORA_EXCLUDES(pipelineMutex_);

    /// Called on the main queue when the contribution gives up by itself.
    void setOnStopped(std::function<void()> onStopped) { onStopped_ = std::move(onStopped); }

    /// Restarts the bitrate loop with fresh state (cancels the running one first); a timer
    /// runs only for adaptive bitrate or the mobile preset. Runs on the adaptation queue.
    void startAdaptiveBitrate(const SRTConfig& config, const std::shared_ptr<VideoEncoder>& encoder,
                              const std::shared_ptr<SRTSender>& sender);

    bool isRunning() const { return isRunning_.load(); }
    /// Whether the running stream's sender has put its first pictures or sound on the wire
    /// (its tables alone do not count). Never waits.
    bool hasSentFirstPacket() const { return isRunning_ && firstSentRun_->load() == runs_.ticket(); }
    /// The running encoder's profile (size, codec, bitrate as last set by a rebuild or change).
    std::optional<TransportProfile::Video> videoProfile() VELMORA_EXCLUDES(pipelineMutex_);
    VideoOrientation contributionOrientation() VELMORA_EXCLUDES(pipelineMutex_);
    /// Whether the bitrate loop's timer exists.
    bool hasAdaptationTimer();
    /// The running sender and encoder, for diagnostics and tests.
    std::shared_ptr<SRTSender> sender() VELMORA_EXCLUDES(pipelineMutex_);
    std::shared_ptr<VideoEncoder> videoEncoder() VELMORA_EXCLUDES(pipelineMutex_);

private:
    struct Tag {};

public:
    SRTContribution(Tag, Environment environment);

private:
    struct FrameTrace {
        std::int64_t arrived = 0;
        std::int64_t toEncoder = 0;
        std::int64_t ptsHoles = 0;
        std::optional<MediaTime> lastPTS;
        std::optional<Clock::TimePoint> lastArrival;
        double maxArrivalGap = 0; // seconds
    };

    /// start(); `queuedAt`: the run a queued start was asked in, which it runs only in.
    Result<void> startRun(const SRTConfig& config, CaptureVideoOrientation orientation, CaptureDevicePosition position,
                          std::optional<RunGeneration::Ticket> queuedAt) VELMORA_EXCLUDES(pipelineMutex_);
    void stopLocked() VELMORA_REQUIRES(pipelineMutex_);
    /// The run's sender, its reconnect timeout tied to `run`; not started.
    Result<std::shared_ptr<SRTSender>> makeSender(const SRTConfig& config, std::uint64_t run);
    /// Builds the muxer, the encoders and the bitrate loop behind the connected sender_.
    Result<void> buildChain(const SRTConfig& config, const TransportProfile& profile) VELMORA_REQUIRES(pipelineMutex_);
    /// Points a new encoder's output at the muxer and, for a live source, makes it drop
    /// pictures that come late.
    void connectEncoder(VideoEncoder& encoder, int fps) VELMORA_REQUIRES(pipelineMutex_);
    void replaceVideoEncoder(std::shared_ptr<VideoEncoder> encoder, const TransportProfile::Video& profile,
                             const SRTConfig& loopConfig) VELMORA_REQUIRES(pipelineMutex_);
    void cancelAdaptiveBitrate();
    static void adaptBitrateTick(AdaptiveBitrateState& state, const std::weak_ptr<VideoEncoder>& encoder,
                                 const std::weak_ptr<SRTSender>& sender);
    bool passesHLGCheck(const PixelBuffer& image) VELMORA_REQUIRES(pipelineMutex_);
    void followFrameOrientation(const PixelBuffer& image) VELMORA_REQUIRES(pipelineMutex_);
    void reportFrames() VELMORA_REQUIRES(pipelineMutex_);
    /// Names this contribution in its log lines: the running (or last) stream's key.
    std::string_view logID() const VELMORA_REQUIRES(pipelineMutex_);
    bool hasAudioEncoder() VELMORA_EXCLUDES(audioEncoderMutex_);
    void encodeAudio(const TransportAudioFrame& frame) VELMORA_EXCLUDES(audioEncoderMutex_);
    /// Posts the give-up of stream `run` to the main queue, where onStopped is called if that
    /// stream is still the one running.
    static void postGiveUp(std::weak_ptr<SRTContribution> weak, std::uint64_t run);

    Environment environment_;
    Clock& clock_;

    // The chain and the per-stream state of the video path; guarded by pipelineMutex_.
    Mutex pipelineMutex_ VELMORA_ACQUIRED_BEFORE(audioMutex_, audioEncoderMutex_);
    std::shared_ptr<VideoEncoder> videoEncoder_ VELMORA_GUARDED_BY(pipelineMutex_);
    TransportProfile::Video videoProfile_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::shared_ptr<MPEGTSMuxer> muxer_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::shared_ptr<SRTSender> sender_ VELMORA_GUARDED_BY(pipelineMutex_);
    PQConversion pqConverter_ VELMORA_GUARDED_BY(pipelineMutex_); // empty: no PQ step
    int pqConversionFailures_ VELMORA_GUARDED_BY(pipelineMutex_) = 0;
    bool requiresHLGInput_ VELMORA_GUARDED_BY(pipelineMutex_) = false;
    int invalidHDRFrames_ VELMORA_GUARDED_BY(pipelineMutex_) = 0;
    bool loggedHDRInput_ VELMORA_GUARDED_BY(pipelineMutex_) = false;
    bool loggedFirstVideoSample_ VELMORA_GUARDED_BY(pipelineMutex_) = false;
    VideoOrientation contributionOrientation_ VELMORA_GUARDED_BY(pipelineMutex_) = VideoOrientation::portrait;
    std::optional<SRTConfig> startConfig_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::optional<CaptureDevicePosition> lastAppliedVideoPosition_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::optional<std::string> lastAppliedCameraID_ VELMORA_GUARDED_BY(pipelineMutex_);
    FrameTrace frameTrace_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::atomic<bool> isRunning_{false};
    // Every start and stop advances it; advanced under pipelineMutex_, read by queued starts
    // and by give-ups on the main queue.
    RunGeneration runs_;
    // The last run whose sender put pictures or sound on the wire; shared with the senders' queues,
    // which must not hold the contribution itself.
    std::shared_ptr<std::atomic<RunGeneration::Ticket>> firstSentRun_ =
        std::make_shared<std::atomic<RunGeneration::Ticket>>(0);

    // The audio encoder, read by whichever path releases held sound; guarded by audioEncoderMutex_
    // (taken last of the three).
    Mutex audioEncoderMutex_ VELMORA_ACQUIRED_AFTER(pipelineMutex_, audioMutex_);
    std::shared_ptr<AudioEncoder> audioEncoder_ VELMORA_GUARDED_BY(audioEncoderMutex_);
    std::atomic<bool> loggedFirstEncodedAudioPacket_{false};

    // The sound path's state; guarded by audioMutex_ (taken after pipelineMutex_, never before).
    Mutex audioMutex_ VELMORA_ACQUIRED_AFTER(pipelineMutex_) VELMORA_ACQUIRED_BEFORE(audioEncoderMutex_);
    ContributionAudioConverter audioConverter_ VELMORA_GUARDED_BY(audioMutex_);
    bool loggedFirstAudioSample_ VELMORA_GUARDED_BY(audioMutex_) = false;
    bool loggedAudioConversion_ VELMORA_GUARDED_BY(audioMutex_) = false;
    std::string audioStreamID_ VELMORA_GUARDED_BY(audioMutex_); // logID() for the sound path's lines

    CameraSwapGate swapGate_;
    LipSyncHold lipSync_{"[SRTContribution]"};
    GuardedCallback<void()> onStopped_;

    // The bitrate loop; adaptationTimer_ lives on adaptationQueue_. Declared last: the queue
    // drains before the rest goes.
    std::unique_ptr<Timer> adaptationTimer_;
    DispatchQueue adaptationQueue_{"io.velmora.bitrate-control"};
    // Runs startAsync's starts. Declared after everything a start touches: it drains (the
    // destructor's stop() has cut a waiting connect short) before any of it goes.
    DispatchQueue startQueue_{"io.velmora.contribution-start"};
};

} // namespace velmora
