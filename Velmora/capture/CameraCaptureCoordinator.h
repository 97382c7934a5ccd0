// The capture fan-out: owns the video and audio data outputs, puts them on the capture
// session it is attached to, and hands every buffer to the live SRT contribution, the LAN
// output, the local recorder and the recording sink, applying mute, the talkback hold, the
// call flags and an external screen source on the way. Publishes a small State.
//
// Threads: attach, startStream, stopStream, setExternalScreenSource, setAudioMuted,
// startRecording and stopRecording are called on the main thread; updateStream runs
// synchronously on the capture queue "kivo.camera.capture.pipeline" (call it from any thread
// but that queue), which also delivers every buffer; setDuplexInput and setDuplexCameraEnabled
// post onto that queue and return at once (from any thread): every buffer delivered after the
// call sees the new value. onStateChange runs on the main queue. Lock order: this object's
// lock first, then the recorder's or the LAN output's, never the reverse; the lock is never
// held while calling into the contribution, the recorder, the sink or the LAN output
// except to read the recorder's and the LAN output's state.
#pragma once

#include "Velmora/capture/CameraPrivacyFilter.h"
#include "Velmora/capture/CaptureContribution.h"
#include "Velmora/capture/CaptureLANOutput.h"
#include "Velmora/capture/CaptureRecorder.h"
#include "Velmora/capture/CaptureRecordingSink.h"
#include "Velmora/capture/VelmoraAVState.h"
#include "Velmora/media/GuardedCallback.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/platform/CaptureSession.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Mutex.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CameraCaptureCoordinator : public std::enable_shared_from_this<CameraCaptureCoordinator> {
public:
    struct State {
        bool isCaptureReady = false;
        bool isStreaming = false;
        bool isRecording = false;
        bool isAudioMuted = false;
        VelmoraAVState velmoraAV;
        bool operator==(const State&) const = default;
    };

    /// The neighbours the fan-out feeds. A missing contribution is the real SRT contribution
    /// (SRTCaptureContribution), a missing privacy filter the call's black picture
    /// (CallCameraPrivacy); any other missing neighbour is an inert stand-in.
    struct Dependencies {
        std::shared_ptr<CaptureContribution> contribution;
        std::shared_ptr<CaptureLANOutput> lanOutput;
        std::function<std::shared_ptr<CaptureRecorder>(const CaptureRecorder::Configuration&)> makeRecorder;
        std::shared_ptr<CameraPrivacyFilter> privacy;
        Clock* clock = nullptr; // the host clock of the rate diagnostics; the system clock when null
    };

    /// How long a started stream may go without its first packet on the wire: then it is
    /// started once more, and after a second such wait given up and reported.
    static constexpr Clock::Duration firstPacketDeadline = seconds(10);
    /// What the camera screen tells the user when the stream could not get going.
    static constexpr const char* streamNeverStartedNotice =
        "The stream did not start: nothing reached the media server. Start it again.";
    /// What the camera screen tells the user when Record is pressed while the last recording
    /// is still being written out.
    static constexpr const char* recorderFinishingNotice =
        "The last recording is still being saved: the camera is not recording. Press Record again in a moment.";

    static constexpr const char* configurationDidChangeNotification = "kivo.captureSession.configurationDidChange";

    /// The local recorder's fixed configuration, with bounded queues.
    static CaptureRecorder::Configuration recorderConfiguration();

    static std::shared_ptr<CameraCaptureCoordinator> make(Dependencies dependencies);
    static std::shared_ptr<CameraCaptureCoordinator> make() { return make(Dependencies{}); }
    ~CameraCaptureCoordinator();

    std::function<void(State)> onStateChange;
    std::function<void(Result<std::filesystem::path>)> onRecordingFinished;
    /// A stream that ended on its own for a reason the user is told (plain text), on the main
    /// thread: streamNeverStartedNotice.
    std::function<void(const std::string&)> onStreamNotice;
    /// A recording start refused for a reason the user is told (plain text), on the thread that
    /// asked (the main thread): recorderFinishingNotice.
    std::function<void(const std::string&)> onRecordingRefused;
    /// Each microphone buffer, on the capture queue; may be set from any thread.
    GuardedCallback<void(const SampleBufferRef&)> onAudioWave;
    /// Held weakly; receives camera pictures and unmuted microphone audio.
    void setRecordingSink(std::weak_ptr<CaptureRecordingSink> sink) VELMORA_EXCLUDES(lock_);

    DispatchQueue& captureQueue() { return captureQueue_; }
    CaptureContribution& srtContribution() { return *contribution_; }
    const std::shared_ptr<CaptureVideoDataOutput>& videoOutput() const { return videoOutput_; }
    const std::shared_ptr<CaptureAudioDataOutput>& audioOutput() const { return audioOutput_; }

    void attach(std::shared_ptr<CaptureSession> session, CaptureDevicePosition position,
                std::optional<std::string> cameraID) VELMORA_EXCLUDES(lock_);
    Result<void> startStream(const SRTConfig& config) VELMORA_EXCLUDES(lock_);
    /// startStream() without waiting for the contribution's start (its first connect and its
    /// encoder): returns at once and `done` gets the outcome on the main queue. A stop before
    /// then ends the start, and `done` gets an error. Another start meanwhile does nothing.
    void startStreamAsync(const SRTConfig& config, std::function<void(Result<void>)> done) VELMORA_EXCLUDES(lock_);
    Result<void> updateStream(const SRTConfig& config, std::function<Result<void>()> captureChange);
    void stopStream() VELMORA_EXCLUDES(lock_);
    void setExternalScreenSource(bool active, bool ready) VELMORA_EXCLUDES(lock_);
    void setAudioMuted(bool muted) VELMORA_EXCLUDES(lock_);
    void setDuplexInput(bool on);
    void setDuplexCameraEnabled(bool on);
    void setTalkbackMicrophoneHeld(bool held) VELMORA_EXCLUDES(lock_);
    /// User mute or talkback hold: how screen audio is to be sent.
    bool outgoingAudioMuted() const VELMORA_EXCLUDES(lock_);
    void startRecording() VELMORA_EXCLUDES(lock_);
    void stopRecording();
    State currentState() const VELMORA_EXCLUDES(lock_);
    void publishState() VELMORA_EXCLUDES(lock_);

private:
    explicit CameraCaptureCoordinator(Dependencies dependencies);
    void installCallbacks();
    State currentStateLocked() const VELMORA_REQUIRES(lock_);
    void stopSequence() VELMORA_EXCLUDES(lock_);
    /// Looks, firstPacketDeadline after stream `run` started, whether a packet went out;
    /// `retried`: this is the stream's second start.
    void watchFirstPacket(RunGeneration::Ticket run, const SRTConfig& config, CaptureVideoOrientation orientation,
                          CaptureDevicePosition position, bool retried);
    void firstPacketOverdue(RunGeneration::Ticket run, const SRTConfig& config, CaptureVideoOrientation orientation,
                            CaptureDevicePosition position, bool retried) VELMORA_EXCLUDES(lock_);
    /// Ends stream `run`, if it is still the one streaming, and tells the user why.
    void abandonStream(RunGeneration::Ticket run, const std::string& why) VELMORA_EXCLUDES(lock_);
    /// Readies the capture for a stream: false when the start is to be ignored.
    Result<bool> prepareStream(const SRTConfig& config, CaptureVideoOrientation& orientation,
                               CaptureDevicePosition& position) VELMORA_EXCLUDES(lock_);
    void removeOutputs(CaptureSession& session);
    void installOutputs(CaptureSession& session);
    void updateMirroring() VELMORA_EXCLUDES(lock_);
    void handle(const SampleBufferRef& buffer, const CaptureOutput& output) VELMORA_EXCLUDES(lock_);
    void countDeliveredRate(const SampleBufferRef& buffer) VELMORA_EXCLUDES(lock_);
    /// Sets one of the capture queue's own flags on that queue, without waiting.
    void setOnCaptureQueue(bool CameraCaptureCoordinator::*flag, bool on);

    DispatchQueue captureQueue_{"kivo.camera.capture.pipeline"};
    Clock& clock_;
    std::shared_ptr<CaptureContribution> contribution_;
    std::shared_ptr<CaptureLANOutput> lan_;
    std::shared_ptr<CaptureRecorder> recorder_;
    std::shared_ptr<CameraPrivacyFilter> privacy_;
    std::shared_ptr<CaptureVideoDataOutput> videoOutput_;
    std::shared_ptr<CaptureAudioDataOutput> audioOutput_;

    // Guards the fields below down to recordingSink_.
    mutable Mutex lock_;
    std::weak_ptr<CaptureSession> captureSession_ VELMORA_GUARDED_BY(lock_);
    std::optional<std::string> currentCameraID_ VELMORA_GUARDED_BY(lock_);
    CaptureVideoOrientation currentOrientation_ VELMORA_GUARDED_BY(lock_) = CaptureVideoOrientation::landscapeLeft;
    CaptureDevicePosition currentPosition_ VELMORA_GUARDED_BY(lock_) = CaptureDevicePosition::back;
    CaptureVideoOrientation activeMediaOrientation_ VELMORA_GUARDED_BY(lock_) = CaptureVideoOrientation::landscapeLeft;
    bool streaming_ VELMORA_GUARDED_BY(lock_) = false;
    // A startStreamAsync under way, and which one (a stop makes its report late). Advanced
    // under lock_.
    bool starting_ VELMORA_GUARDED_BY(lock_) = false;
    RunGeneration streamRuns_;
    bool audioMuted_ VELMORA_GUARDED_BY(lock_) = false;
    bool talkbackMicrophoneHeld_ VELMORA_GUARDED_BY(lock_) = false;
    bool externalScreenSource_ VELMORA_GUARDED_BY(lock_) = false;
    bool externalScreenReady_ VELMORA_GUARDED_BY(lock_) = false;
    std::weak_ptr<CaptureRecordingSink> recordingSink_ VELMORA_GUARDED_BY(lock_);

    // Only touched on the capture queue.
    bool duplexInput_ = false;
    bool duplexCameraEnabled_ = true;
    MediaTime fpsWindowStartPTS_ = MediaTime::invalid();
    int fpsWindowCount_ = 0;
};

} // namespace velmora
