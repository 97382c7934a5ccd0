/*
 * Feeds pictures through a waiting list to one compression session. encode() appends a picture and
 * posts a turn to queue_; the turn takes the oldest picture that is not late and passes it to
 * performEncode(), which drops start-up pictures, decides on a forced key frame and counts
 * failures. Sessions are made by createSession() from the fixed profile_, at creation and again
 * through recreateSession() when one is missing or keeps failing. The session and its counters
 * belong to queue_, while the waiting list has its own mutex, so adding a picture does not wait
 * for an encode in progress.
 */
#include "Velmora/media/codec/VideoEncoder.h"

#include "Velmora/media/MediaTicks.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "base/Clock.h"
#include "base/Format.h"

#include <cmath>

namespace velmora {

using Property = VideoCompressionSession::Property;

namespace {

// The key-frame interval in seconds (at least 0.5; not a number counts as 0.5) and in frames.
double keyframeSeconds(const TransportProfile::Video& p)
{
    // Not a number compares false with everything, so k < 0.5 alone would let it through; it needs
    // its own test.
    const double k = p.keyframeIntervalSeconds;
    return std::isnan(k) || k < 0.5 ? 0.5 : k;
}

std::int64_t gopFrames(const TransportProfile::Video& p)
{
    // 2 s at 30 fps gives 60 frames. The lower bound of 1 keeps the interval valid when the frame
    // rate is zero.
    return std::max<std::int64_t>(1, std::llround(keyframeSeconds(p) * p.fps));
}

std::chrono::nanoseconds monotonicNow() { return Clock::system().now().time_since_epoch(); }

// The codec as error texts and the log name it.
const char* codecName(TransportProfile::VideoCodec codec)
{
    return codec == TransportProfile::VideoCodec::hevc ? "HEVC" : "H.264";
}

} // namespace

// Shared by all encoders of the process, so stop() leaves them alone; the per-encoder counts are
// members.
std::atomic<std::int64_t> VideoEncoder::droppedFrameCount_{0};
std::atomic<std::int64_t> VideoEncoder::lateDropsInProcess_{0};

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::create(const TransportProfile::Video& profile, bool pqEnabled,
                                                               bool logEnabled, bool skipsStartupDrop,
                                                               VideoCompressionSession::Factory sessionFactory)
{
    std::unique_ptr<VideoEncoder> encoder(
        new VideoEncoder(profile, pqEnabled, logEnabled, skipsStartupDrop, std::move(sessionFactory)));
    // Opened on the encoder's queue: the codec's own threads, started by the open, take the
    // queue's background class with them.
    auto session = encoder->queue_.sync([&] { return encoder->createSession(); });
    // The encoder is destroyed on this return; it holds no session yet, so its destructor finds
    // nothing to end.
    if (!session) return session.error();
    encoder->session_ = std::move(*session);
    return encoder;
}

// Skipping the start-up drop is done by starting the counter at its limit of 15. This holds for
// the first session: recreateSession() and stop() set the counter back to 0. An empty factory is
// replaced by the libav one here, so sessionFactory_ can be called without a test.
VideoEncoder::VideoEncoder(const TransportProfile::Video& profile, bool pqEnabled, bool logEnabled,
                               bool skipsStartupDrop, VideoCompressionSession::Factory sessionFactory)
    : profile_(profile), pqEnabled_(pqEnabled), logEnabled_(logEnabled),
      sessionFactory_(sessionFactory ? std::move(sessionFactory) : LibavCompressionSession::factory()),
      droppedStartupFrames_(skipsStartupDrop ? startupFramesToDrop : 0)
{
}

VideoEncoder::~VideoEncoder()
{
    // Set before the sync below, so that turns still queued ahead of it return without encoding.
    // On the queue itself a sync would wait for its own task, hence the isCurrent() test.
    released_ = true;
    // Owners stop() first; a live session is still ended here so that nothing outlives us.
    if (!queue_.isCurrent()) queue_.sync([this] { endSession(); });
}

// Makes, configures and prepares a session but leaves session_ untouched; the callers store it
// once all three steps have worked. A session that fails after it was made is invalidated before
// the error is returned.
Result<std::unique_ptr<VideoCompressionSession>> VideoEncoder::createSession()
{
    VideoCompressionSession::Request request;
    request.codec = profile_.codec;
    request.width = static_cast<int>(profile_.size.width);
    request.height = static_cast<int>(profile_.size.height);
    request.tenBit = profile_.hdrEnabled;
    // The callback captures this, so the session must end before the encoder does; the destructor
    // sees to that through endSession().
    auto created = sessionFactory_(request, [this](int status, std::uint32_t flags, const SampleBufferRef& sample) {
        handleEncodedSample(status, flags, sample);
    });
    if (!created) {
        const long status = created.error().code;
        return Error{"io.velmora.transport", status,
                     strprintf("opening the %s encoder failed (%ld): %s", codecName(profile_.codec), status,
                               created.error().message.c_str())};
    }
    auto session = std::move(*created);
    if (auto configured = configure(*session); !configured) {
        session->invalidate();
        return configured.error();
    }
    // Opening the encoder is where a software session can still fail for good.
    if (const int status = session->prepareToEncodeFrames(); status != 0) {
        session->invalidate();
        return Error{"io.velmora.transport", status,
                     strprintf("opening the %s encoder %s failed (%d)", codecName(profile_.codec),
                               session->encoderName().c_str(), status)};
    }
    return session;
}

// For properties the stream would be wrong without, such as its colour description: a refusal
// becomes an error that ends configure() and with it createSession(). Other properties are set
// directly, and a refusal there is at most logged.
Result<void> VideoEncoder::setRequiredProperty(VideoCompressionSession& session, Property key,
                                                 const VideoCompressionSession::Value& value)
{
    const int status = session.setProperty(key, value);
    if (status == 0) return {};
    return Error{"VelmoraEncoder", status,
                 strprintf("Encoder rejected required property %s: %d", VideoCompressionSession::keyName(key).c_str(),
                           status)};
}

Result<void> VideoEncoder::configure(VideoCompressionSession& session)
{
    const std::int64_t bitrate = profile_.effectiveBitrate();
    const bool constant = profile_.bitrateMode == TransportProfile::Video::BitrateMode::constant;
    const double k = keyframeSeconds(profile_);
    const std::int64_t g = gopFrames(profile_);

    session.setProperty(Property::realTime, true);
    session.setProperty(Property::maxFrameDelayCount, std::int64_t(1));
    session.setProperty(Property::expectedFrameRate, std::int64_t(profile_.fps));
    if (const int s = session.setProperty(Property::averageBitRate, bitrate); s != 0)
        log::line(strprintf("[VideoEncoder] WARNING - failed to set AverageBitRate: %d", s));
    if (constant) {
        if (const int s = session.setProperty(Property::constantBitRate, bitrate); s != 0)
            log::line(strprintf("[VideoEncoder] ConstantBitRate not supported (%d), using AverageBitRate", s));
        else
            log::line(strprintf("[VideoEncoder] using ConstantBitRate mode at %lldkbps", static_cast<long long>(bitrate / 1000)));
    }
    // The limit is in bytes, so the bit rate is divided by 8: 6,000,000 bit/s becomes {750000, 1}.
    // Without a maximum in the profile the target rate is also the limit.
    const std::int64_t limitBytes = profile_.maximumBitrate.value_or(bitrate) / 8;
    if (const int s = session.setProperty(Property::dataRateLimits, std::vector<std::int64_t>{limitBytes, 1}); s != 0)
        log::line(strprintf("[VideoEncoder] WARNING - failed to set DataRateLimits: %d", s));
    session.setProperty(Property::maxKeyFrameInterval, g);
    session.setProperty(Property::maxKeyFrameIntervalDuration, k);
    // Without reordering no picture is predicted from a later one, so none has to be held back for
    // its successor.
    session.setProperty(Property::allowFrameReordering, false);

    const bool hdr = profile_.hdrEnabled;
    const auto primaries = hdr ? ColorPrimaries::bt2020 : ColorPrimaries::bt709;
    if (auto r = setRequiredProperty(session, Property::colorPrimaries, std::int64_t(primaries)); !r) return r;
    if (hdr && logEnabled_) {
        // Apple Log needs a system this one can never be: the setting is kept and refused here.
        return Error{"VideoEncoder", -1, "Apple Log streaming is not available on Linux"};
    }
    // pqEnabled_ matters for HDR alone: SDR is BT.709 whatever it says, and HDR is PQ when it is
    // set and HLG otherwise.
    const auto transfer = !hdr ? TransferFunction::bt709 : (pqEnabled_ ? TransferFunction::pq : TransferFunction::hlg);
    if (auto r = setRequiredProperty(session, Property::transferFunction, std::int64_t(transfer)); !r) return r;
    const auto matrix = hdr ? YCbCrMatrix::bt2020 : YCbCrMatrix::bt709;
    if (auto r = setRequiredProperty(session, Property::yCbCrMatrix, std::int64_t(matrix)); !r) return r;

    using Level = VideoCompressionSession::ProfileLevel;
    std::string label;
    if (profile_.codec == TransportProfile::VideoCodec::hevc && hdr) {
        // Ten-bit output is required here, not just requested: falling back to 8 bits would not
        // match the BT.2020 PQ or HLG description set above.
        if (auto r = setRequiredProperty(session, Property::profileLevel, std::int64_t(Level::hevcMain10Auto)); !r) return r;
        if (auto r = setRequiredProperty(session, Property::outputBitDepth, std::int64_t(10)); !r) return r;
        label = "HEVC Main10 (HDR)";
    } else if (profile_.codec == TransportProfile::VideoCodec::hevc) {
        session.setProperty(Property::profileLevel, std::int64_t(Level::hevcMainAuto));
        label = "HEVC Main";
    } else {
        session.setProperty(Property::profileLevel, std::int64_t(Level::h264ConstrainedBaselineAuto));
        label = "H.264 Constrained Baseline";
    }
    log::line("[VideoEncoder] " + label + " GOP=" + std::to_string(g) + " frames (" + shortestDecimal(k) +
              "s) bitrate=" + std::to_string(bitrate / 1000) + "kbps mode=" + (constant ? "CBR" : "VBR") +
              " noReorder=true");
    return {};
}

void VideoEncoder::encode(PixelBufferRef pixelBuffer, MediaTime presentationTime)
{
    {
        std::lock_guard lock(waitingMutex_);
        // Without a late rule the time is left at its default and not read; dropLateFrames()
        // stamps the pictures already waiting when it turns the rule on.
        const Clock::TimePoint now = lateClock_ ? lateClock_->now() : Clock::TimePoint{};
        waiting_.push_back({std::move(pixelBuffer), presentationTime, now});
    }
    // The turn does not carry its picture but takes the oldest one left. If three wait and the
    // first turn drops two as late and encodes the third, the next two turns find the list empty
    // and do nothing.
    queue_.async([this] {
        if (released_) return;
        if (auto next = nextWaitingPicture()) performEncode(next->pixelBuffer, next->presentationTime);
    });
}

void VideoEncoder::dropLateFrames(Clock& clock, Clock::Duration maxWait)
{
    std::lock_guard lock(waitingMutex_);
    // Only the address is kept, so the clock must outlive its use by this encoder.
    lateClock_ = &clock;
    maxWait_ = maxWait;
    // Pictures already waiting count from now.
    for (auto& picture : waiting_) picture.queuedAt = clock.now();
}

std::optional<VideoEncoder::WaitingPicture> VideoEncoder::nextWaitingPicture()
{
    std::optional<WaitingPicture> next;
    std::int64_t dropped = 0;
    {
        std::lock_guard lock(waitingMutex_);
        if (lateClock_) {
            // The list is oldest first, so the loop can stop at the first picture that is not
            // late. With a limit of 100 ms (30 fps) and waits of 150, 117 and 84 ms, the first two
            // are dropped and the third is encoded.
            const Clock::TimePoint now = lateClock_->now();
            // The newest picture is always encoded: dropping it would only make the next one later.
            while (waiting_.size() > 1 && now - waiting_.front().queuedAt > maxWait_) {
                waiting_.pop_front();
                ++dropped;
            }
        }
        if (!waiting_.empty()) {
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }
    // Counted and logged after the mutex is released, so that writing the log does not hold up
    // encode().
    if (dropped > 0) {
        lateFrameDrops_ += dropped;
        lateDropsInProcess_ += dropped;
        // One tick per drop decision; the line carries the running total.
        if (lateLog_.tick(monotonicNow()) > 0)
            log::line(strprintf("[VideoEncoder] falling behind the source, dropped %lld late frames so far",
                                static_cast<long long>(lateFrameDrops_.load())));
    }
    return next;
}

void VideoEncoder::updateBitrate(std::int64_t bitsPerSecond)
{
    queue_.async([this, bitsPerSecond] {
        if (!released_) applyBitrate(bitsPerSecond);
    });
}

void VideoEncoder::requestKeyframe()
{
    // Set on the queue, which owns the flag. Pictures lost to the late rule or the start-up drop
    // do not use the request up; it waits for one that reaches the session.
    queue_.async([this] { forceNextKeyframe_ = true; });
}

void VideoEncoder::performEncode(const PixelBufferRef& pixelBuffer, MediaTime presentationTime)
{
    if (!session_) {
        // This picture is spent on building the session and is not encoded. After a stop() the
        // next picture does this, the 15 after it are start-up drops, and the 17th is the first
        // one encoded. If building fails, the following picture tries again.
        recreateSession("session missing before encode");
        return;
    }
    if (droppedStartupFrames_ < startupFramesToDrop) {
        if (++droppedStartupFrames_ == startupFramesToDrop)
            log::line(strprintf("[VideoEncoder] dropped %d startup frames, starting encoding", startupFramesToDrop));
        return;
    }
    const bool force = forceNextKeyframe_;
    if (force) {
        forceNextKeyframe_ = false;
        log::line("[VideoEncoder] forcing keyframe at PTS=" + shortestDecimal(presentationTime.seconds()));
    }
    // Counts attempts, failed ones too, and is not reset by recreateSession(), so the start-up
    // window below covers the first 120 attempts since creation or stop(), not those of each
    // session.
    const std::int64_t frame = ++frameCount_;
    const int status = session_->encodeFrame(pixelBuffer, presentationTime, force);
    if (status == 0) {
        consecutiveEncodeFailures_ = 0;
        return;
    }
    // The key frame asked for may be the one that failed, so the request is renewed; otherwise it
    // would be lost with the picture.
    forceNextKeyframe_ = true;
    ++consecutiveEncodeFailures_;
    // Warm-up errors are logged at the 1st, 10th, 20th and so on, apart from the rate limit for
    // real failures. They still count as consecutive failures and can lead to a rebuild.
    if (status == startupTransientStatus && frame <= startupFailureWindowFrames) {
        ++startupEncodeFailureCount_;
        if (startupEncodeFailureCount_ == 1 || startupEncodeFailureCount_ % 10 == 0)
            log::line(strprintf("[VideoEncoder] startup transient encode error status=%d count=%d", status,
                                startupEncodeFailureCount_));
    } else if (failureLog_.tick(monotonicNow()) > 0) {
        log::system(strprintf("[VideoEncoder] %s encode with %s failed: %d (frame=%lld consecutive=%d)",
                              codecName(profile_.codec), session_->encoderName().c_str(), status,
                              static_cast<long long>(frame), consecutiveEncodeFailures_));
    }
    if (consecutiveEncodeFailures_ >= maxConsecutiveFailuresBeforeRestart)
        recreateSession(strprintf("consecutive encode failures (%d, last=%d)", consecutiveEncodeFailures_, status));
}

// Does nothing without a session, so stop() followed by the destructor is fine. It must run on
// queue_, which owns session_.
void VideoEncoder::endSession()
{
    if (!session_) return;
    session_->completeFrames(); // pending outputs are delivered before the session ends
    session_->invalidate();
    session_.reset();
}

void VideoEncoder::recreateSession(const std::string& reason)
{
    log::line("[VideoEncoder] recreating compression session (" + reason + ")");
    // The old session is ended first, so its last outputs come before any from the new one. If
    // creation then fails, session_ stays null and performEncode() tries again with the next
    // picture.
    endSession();
    auto created = createSession();
    if (!created) {
        log::line("[VideoEncoder] failed to recreate compression session: " + created.error().localizedDescription());
        return;
    }
    session_ = std::move(*created);
    // The new session knows none of the earlier pictures, so it has to begin with a key frame; the
    // start-up drop and the failure counts begin again with it.
    forceNextKeyframe_ = true;
    droppedStartupFrames_ = 0;
    consecutiveEncodeFailures_ = 0;
    startupEncodeFailureCount_ = 0;
}

void VideoEncoder::applyBitrate(std::int64_t r)
{
    if (!session_) return;
    if (const int s = session_->setProperty(Property::averageBitRate, r); s != 0)
        log::line(strprintf("[VideoEncoder] WARNING - failed to update AverageBitRate: %d", s));
    if (profile_.bitrateMode == TransportProfile::Video::BitrateMode::constant) {
        if (const int s = session_->setProperty(Property::constantBitRate, r); s != 0)
            log::line(strprintf("[VideoEncoder] WARNING - failed to update ConstantBitRate: %d", s));
    }
    // The limit moves with the rate, in bytes again: 4,000,000 bit/s gives {500000, 1}. A refused
    // property is logged and the session goes on with what it accepted.
    if (const int s = session_->setProperty(Property::dataRateLimits, std::vector<std::int64_t>{r / 8, 1}); s != 0)
        log::line(strprintf("[VideoEncoder] WARNING - failed to update DataRateLimits: %d", s));
    log::line(strprintf("[VideoEncoder] updated bitrate to %lldkbps", static_cast<long long>(r / 1000)));
}

void VideoEncoder::stop()
{
    // The queue is serial, so turns posted before this call run first and their pictures are still
    // handled. released_ is not set, which is what lets a later encode() start again.
    queue_.sync([this] {
        endSession();
        lastParameterSetPTS_ = -1;
        forceNextKeyframe_ = true;
        droppedStartupFrames_ = 0;
        frameCount_ = 0;
        keyframeCount_ = 0;
        lastKeyframeLog_.reset();
    });
}

std::string VideoEncoder::encoderName()
{
    // session_ may be replaced at any time on the queue, so its name is read there. The call waits
    // for work already queued and must not come from the queue itself.
    return queue_.sync([this] { return session_ ? session_->encoderName() : std::string(); });
}

} // namespace velmora
