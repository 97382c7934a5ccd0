// Records the camera feed (captured pictures and microphone sound) into one movie file: HEVC
// video and AAC sound, in the configured folder, for the camera controller to offer to the
// user afterwards (MediaLibrarySaver). The file is its owner's alone (0600, whatever the umask).
//
// The capture coordinator owns one recorder. prepare() names the file; the encoder starts on
// the first picture and the movie on the first encoded frame; stop() finishes the file in the
// background and reports it (or an error) once through onFinish. The movie is written in
// fragments every 2 s, so a crash during a recording loses at most the last 2 s; a normal
// finish leaves an ordinary MP4 (or QuickTime) movie.
//
// A movie that can no longer be written (a full disk) ends the recording on its own: onInterrupted
// says why, once, and what reached the file until then is reported through onFinish as any
// finished clip (the fragmented movie, readable up to its last fragment, when the final copy
// cannot be made), never dropped.
//
// Threads: appendVideo(), appendAudio(), stop() and state() may be called from any thread (the
// capture queue, control code) and never wait for the writer: they read a copy of the state
// and post to the queue "kivo.camera.recording.writer", where encoding and writing run with
// `lock_` held. (A caller waiting on `lock_` would wait out each picture's encoding: the
// capture queue would fall behind and its outputs drop pictures and sound, the clip's too.)
// The last finishing steps run on a queue of their own. onStart, onFinish and onInterrupted run on
// the main thread, only while the recorder exists.
#pragma once

#include "Velmora/capture/CaptureRecorder.h"
#include "Velmora/platform/BoundedSlots.h"
#include "Velmora/platform/MovieWriter.h"
#include "Velmora/platform/VideoCompressionSession.h"
#include "base/DispatchQueue.h"
#include "base/Mutex.h"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

class LocalVideoRecorder final : public CaptureRecorder, public std::enable_shared_from_this<LocalVideoRecorder> {
public:
    using Configuration = CaptureRecorder::Configuration;

    /// The recorder's errors, with their user-facing texts.
    enum class RecorderError { writerStartFailed = 1, finishFailed, missingVideoInput, recordingNeverStarted };
    static Error makeError(RecorderError kind, const std::string& message = {});

    struct Dependencies {
        VideoCompressionSession::Factory makeEncoder;
        MovieWriter::Factory makeWriter;
    };

    /// With the libavcodec encoder and the libavformat writer.
    static std::shared_ptr<LocalVideoRecorder> create(Configuration configuration);
    static std::shared_ptr<LocalVideoRecorder> create(Configuration configuration, Dependencies dependencies);
    ~LocalVideoRecorder() override;

    RecorderState state() const override;
    Result<void> prepare(CaptureVideoOrientation requestedOrientation) override;
    void stop() override;
    void appendVideo(const SampleBufferRef& buffer) override;
    void appendAudio(const SampleBufferRef& buffer, bool muted) override;
    void setOnStart(std::function<void()> onStart) override;
    void setOnFinish(std::function<void(Result<std::filesystem::path>)> onFinish) override;
    /// Told, with the user-facing reason, when the recording stopped on its own (before its
    /// clip is reported through onFinish).
    void setOnInterrupted(std::function<void(const std::string& why)> onInterrupted);

    /// The user-facing text for a recording the movie writer's `error` ended.
    static std::string interruptionText(const Error& error);

    const Configuration& config() const { return config_; }
    /// Waits for the queued work and the finishing steps (tests and shutdown).
    void drain();

    /// The clockwise turn, in degrees, a player gives pictures of `width` × `height` for the
    /// orientation asked for.
    static int rotationDegrees(CaptureVideoOrientation requested, int width, int height);
    /// A copy of an audio sample with the same format and timing, all zero.
    static SampleBufferRef silentCopy(const SampleBuffer& buffer);

private:
    LocalVideoRecorder(Configuration configuration, Dependencies dependencies);
    void processVideo(const SampleBufferRef& buffer) VELMORA_REQUIRES(lock_);
    void processAudio(const SampleBufferRef& buffer, bool muted) VELMORA_REQUIRES(lock_);
    Result<void> installEncoder(const SampleBuffer& frame) VELMORA_REQUIRES(lock_);
    void encoded(int status, const SampleBufferRef& sample) VELMORA_REQUIRES(lock_);
    void finishOrCancel();
    void resetToIdle() VELMORA_REQUIRES(lock_);
    void setState(RecorderState state) VELMORA_REQUIRES(lock_);
    void report(Result<std::filesystem::path> result);
    void interrupt(const Error& error) VELMORA_REQUIRES(lock_);
    void announceStart();

    const Configuration config_;
    const Dependencies deps_;
    std::unique_ptr<BoundedSlots> videoSlots_;
    std::unique_ptr<BoundedSlots> audioSlots_;

    mutable Mutex callbackMutex_;
    std::function<void()> onStart_ VELMORA_GUARDED_BY(callbackMutex_);
    std::function<void(Result<std::filesystem::path>)> onFinish_ VELMORA_GUARDED_BY(callbackMutex_);
    std::function<void(const std::string&)> onInterrupted_ VELMORA_GUARDED_BY(callbackMutex_);

    mutable Mutex lock_; // guards everything below
    std::unique_ptr<VideoCompressionSession> encoder_ VELMORA_GUARDED_BY(lock_);
    std::unique_ptr<MovieWriter> writer_ VELMORA_GUARDED_BY(lock_);
    std::optional<Error> writerError_ VELMORA_GUARDED_BY(lock_); // the writer could not be made
    std::deque<std::pair<PCMBuffer, MediaTime>> heldAudio_ VELMORA_GUARDED_BY(lock_); // until the writer exists
    int rotation_ VELMORA_GUARDED_BY(lock_) = 0;
    bool sessionStarted_ VELMORA_GUARDED_BY(lock_) = false;
    MediaTime sessionStart_ VELMORA_GUARDED_BY(lock_) = MediaTime::invalid();
    MediaTime lastVideoPTS_ VELMORA_GUARDED_BY(lock_) = MediaTime::invalid();
    std::optional<std::filesystem::path> outputURL_ VELMORA_GUARDED_BY(lock_);
    CaptureVideoOrientation requestedOrientation_ VELMORA_GUARDED_BY(lock_) = CaptureVideoOrientation::portrait;
    RecorderState state_ VELMORA_GUARDED_BY(lock_) = RecorderState::idle;
    std::atomic<RecorderState> shownState_{RecorderState::idle}; // state_, for readers that must not wait
    bool didEmitStart_ VELMORA_GUARDED_BY(lock_) = false;
    bool appendFailed_ VELMORA_GUARDED_BY(lock_) = false; // no start is announced after a refused frame
    bool interrupted_ VELMORA_GUARDED_BY(lock_) = false;  // the writer failed: the stop is queued

    DispatchQueue finishQueue_{"kivo.camera.recording.finish"};
    DispatchQueue processingQueue_{"kivo.camera.recording.writer"}; // last: drained first
};

} // namespace velmora
