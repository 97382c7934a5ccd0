// The live video encoder: turns captured pictures into H.264 or HEVC access units in
// Annex-B form (access unit delimiter first, parameter sets where needed, 4-byte start codes).
//
// It owns one compression session at a time (libx264/libx265, or VAAPI where the machine has
// it), configured from a TransportProfile::Video; drops a fixed number of start-up frames;
// forces key frames on request; changes the bitrate in place; and rebuilds the session when
// it goes missing or fails six times in a row.
//
// Threads: everything that touches the session runs on the serial queue
// "io.velmora.videoencoder". encode(), updateBitrate() and requestKeyframe() post and return;
// stop() runs on the queue and waits (never call it from the queue or from the callbacks).
// Pictures wait for the queue in a list of their own (waiting_), so that a live owner can
// have late ones dropped (dropLateFrames()).
// The session delivers its output on that same queue, so onEncodedSample and onEncoded are
// called there, in frame order. Counters read from other threads are atomic.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "Velmora/media/TransportProfile.h"
#include "Velmora/platform/VideoCompressionSession.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "base/Log.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

class VideoEncoder {
public:
    using CompressedFrame = CompressedVideoFrame;

    static constexpr int startupFramesToDrop = 15;
    static constexpr int startupFailureWindowFrames = 120;
    static constexpr int maxConsecutiveFailuresBeforeRestart = 6;
    /// The status of a transient encoder failure while the session warms up.
    static constexpr int startupTransientStatus = -12900;

    /// Builds the encoder and its first session. Errors: "io.velmora.transport" when the
    /// session cannot be made, "VelmoraEncoder" when it rejects a required property,
    /// "VideoEncoder" (-1) for Apple Log output, which this system cannot produce.
    /// `sessionFactory` empty: libavcodec, trying VAAPI on the default render device first.
    static Result<std::unique_ptr<VideoEncoder>> create(const TransportProfile::Video& profile, bool pqEnabled,
                                                          bool logEnabled, bool skipsStartupDrop,
                                                          VideoCompressionSession::Factory sessionFactory = {});
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    /// Receives every packaged frame. Set before the first encode().
    std::function<void(const CompressedFrame&)> onEncoded;
    /// Receives each encoded sample and its 90 kHz time before packaging. Set before the first encode().
    std::function<void(const SampleBufferRef&, std::int64_t)> onEncodedSample;

    /// Queues one picture; the picture is handed to the encoder without a copy.
    void encode(PixelBufferRef pixelBuffer, MediaTime presentationTime);
    /// For a live source: from now on a picture that has waited longer than `maxWait` (by
    /// `clock`) when its turn comes, while a newer one waits behind it, is dropped, counted and
    /// logged at a bounded rate, so that an encoder that falls behind costs frames rather than
    /// a growing delay. Without it every picture is encoded, however late (a feed faster than
    /// real time).
    void dropLateFrames(Clock& clock, Clock::Duration maxWait);
    /// The wait a live camera or screen at `fps` allows: three frame intervals ride out a slow
    /// key frame or a short stall without losses, and keep the stream's delay bounded after.
    static Clock::Duration liveSourceMaxWait(int fps)
    {
        return std::chrono::microseconds(3'000'000 / (fps > 0 ? fps : 1));
    }
    /// Pictures dropped by dropLateFrames()'s rule.
    std::int64_t lateFrameDrops() const { return lateFrameDrops_.load(); }
    /// Queues a new bitrate in bit/s (no HDR boost; the data-rate limit follows it).
    void updateBitrate(std::int64_t bitsPerSecond);
    /// The next submitted frame becomes a key frame.
    void requestKeyframe();
    /// Completes and ends the session and resets the per-run state; the encoder stays usable
    /// (the next frame builds a new session). No callback runs after it returns.
    void stop();

    /// Samples that left the session with status 0.
    std::int64_t encodedCount() const { return encodedCount_.load(); }
    /// Frames handed to the session since creation or the last stop().
    std::int64_t frameCount() const { return frameCount_.load(); }
    /// Frames dropped by the encoders of this process (never reset).
    static std::int64_t droppedFrameCount() { return droppedFrameCount_.load(); }
    /// Pictures the encoders of this process dropped as late (never reset): the camera screen
    /// tells the user when it grows.
    static std::int64_t lateDropsInProcess() { return lateDropsInProcess_.load(); }
    /// Encoded frames dropped because a NAL length ran past the end of their data.
    std::int64_t truncatedFrameCount() const { return truncatedFrameCount_.load(); }
    /// The name of the encoder in use, empty without a session.
    std::string encoderName();

    // The output side (packaging), public so that it can be checked byte for byte.
    /// The session's output: counts, packages and delivers one encoded sample.
    void handleEncodedSample(int status, std::uint32_t infoFlags, const SampleBufferRef& sampleBuffer);
    /// One Annex-B access unit from a length-prefixed sample; none when it cannot be read whole.
    std::optional<std::vector<std::uint8_t>> annexBData(const SampleBuffer& sample, std::int64_t pts, bool isKeyFrame);
    /// The start code and access unit delimiter for the profile's codec.
    std::vector<std::uint8_t> accessUnitDelimiter() const;
    static std::vector<std::vector<std::uint8_t>> parameterSets(const VideoFormatDescription& description);

private:
    VideoEncoder(const TransportProfile::Video& profile, bool pqEnabled, bool logEnabled, bool skipsStartupDrop,
                   VideoCompressionSession::Factory sessionFactory);

    Result<std::unique_ptr<VideoCompressionSession>> createSession();
    Result<void> configure(VideoCompressionSession& session);
    Result<void> setRequiredProperty(VideoCompressionSession& session, VideoCompressionSession::Property key,
                                     const VideoCompressionSession::Value& value);
    void recreateSession(const std::string& reason);
    void endSession();
    struct WaitingPicture {
        PixelBufferRef pixelBuffer;
        MediaTime presentationTime;
        Clock::TimePoint queuedAt;
    };
    /// The next picture to encode, after dropping the late ones; none when a drop emptied the turn.
    std::optional<WaitingPicture> nextWaitingPicture();
    void performEncode(const PixelBufferRef& pixelBuffer, MediaTime presentationTime);
    void applyBitrate(std::int64_t bitsPerSecond);

    const TransportProfile::Video profile_;
    const bool pqEnabled_;
    const bool logEnabled_; // Apple Log transfer, not a diagnostics switch
    VideoCompressionSession::Factory sessionFactory_;

    // Owned by `queue_` (the session's output runs there too).
    std::unique_ptr<VideoCompressionSession> session_;
    std::int64_t lastParameterSetPTS_ = -1;
    bool forceNextKeyframe_ = true;
    int droppedStartupFrames_ = 0;
    int consecutiveEncodeFailures_ = 0;
    int startupEncodeFailureCount_ = 0;
    std::int64_t keyframeCount_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastKeyframeLog_; // none: the distant past

    // Pictures handed to encode() and not yet taken by the queue, oldest first, and the late
    // rule; guarded by waitingMutex_. Each encode() posts one turn that takes the oldest.
    std::mutex waitingMutex_;
    std::deque<WaitingPicture> waiting_;
    Clock* lateClock_ = nullptr; // null: no picture is late
    Clock::Duration maxWait_{};
    std::atomic<std::int64_t> lateFrameDrops_{0};
    log::RateLimiter lateLog_;

    std::atomic<std::int64_t> encodedCount_{0};
    std::atomic<std::int64_t> frameCount_{0};
    std::atomic<std::int64_t> truncatedFrameCount_{0};
    static std::atomic<std::int64_t> droppedFrameCount_;
    static std::atomic<std::int64_t> lateDropsInProcess_;
    log::RateLimiter failureLog_;
    log::RateLimiter truncatedLog_;
    std::atomic<bool> released_{false};
    // The process's own class, not the background one the view's media work runs in: the
    // stream is what every viewer gets, and a background encoder lost most of its pictures to
    // other programs on a busy machine (libx265 2.4-4.6 pictures a second where ffmpeg made 13).
    DispatchQueue queue_{"io.velmora.videoencoder", ThreadPriority::normal}; // last: drained first on destruction
};

} // namespace velmora
