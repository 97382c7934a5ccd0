/*
 * Takes camera and microphone buffers from a capture session and fans them out to the network
 * contribution, the LAN output, the recorder and an optional recording sink, while running the
 * start, stop and retry of the stream. Buffers arrive on the capture queue in handle(), which
 * copies the shared flags under lock_ and then calls the consumers without it. Stream control
 * rests on streaming_, starting_ and a run ticket: a stop advances the ticket, so late reports and
 * timers of an earlier start recognise themselves as stale. State changes go out as snapshots
 * posted to the main queue. Objects must come from make(), since the callbacks need a shared
 * owner.
 */
#include "Velmora/capture/CameraCaptureCoordinator.h"

#include "Velmora/capture/CallCameraPrivacy.h"
#include "Velmora/capture/CameraClipFolder.h"
#include "Velmora/capture/SRTCaptureContribution.h"
#include "Velmora/platform/NotificationCenter.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <chrono>

namespace velmora {
namespace {

// Stand-ins for neighbours a build does not have: they accept buffers and do nothing.
class InertLANOutput final : public CaptureLANOutput {
public:
    // Being false here keeps handle() from passing it any buffers.
    bool isRunning() const override { return false; }
    VelmoraAVState state() const override { return {}; }
    void stop() override {}
    void setOnStateChange(std::function<void(VelmoraAVState)>) override {}
    void appendVideo(const PixelBufferRef&, MediaTime) override {}
    void appendAudio(const SampleBufferRef&, bool) override {}
};

class InertRecorder final : public CaptureRecorder {
public:
    // Reporting idle lets startRecording get as far as prepare(), whose error then reaches the
    // user through onRecordingFinished instead of the recorder looking busy for ever.
    RecorderState state() const override { return RecorderState::idle; }
    Result<void> prepare(CaptureVideoOrientation) override
    {
        return Error{"VelmoraCapture", 4, "Recording is not available"};
    }
    void stop() override {}
    void appendVideo(const SampleBufferRef&) override {}
    void appendAudio(const SampleBufferRef&, bool) override {}
    void setOnStart(std::function<void()>) override {}
    void setOnFinish(std::function<void(Result<std::filesystem::path>)>) override {}
};

// The call's black picture, cached between frames (touched on the capture queue only).
class CallPrivacy final : public CameraPrivacyFilter {
public:
    SampleBufferRef privacyFrame(const SampleBufferRef& frame) override
    {
        // The wrapped filter takes a reference, so a null frame has to be caught before it is
        // dereferenced.
        return frame ? privacy_.privacyFrame(*frame) : nullptr;
    }

private:
    CallCameraPrivacy privacy_;
};

const char* flag(bool b) { return b ? "true" : "false"; }

} // namespace

// A missing clip folder is only logged here: the configuration is still returned, with
// outputDirectory left as it was, so capture and streaming go on without recording.
CaptureRecorder::Configuration CameraCaptureCoordinator::recorderConfiguration()
{
    CaptureRecorder::Configuration c;
    c.videoBitrate = 14000000;
    c.frameRate = 30;
    c.sampleRate = 48000;
    c.channels = 2;
    c.audioBitrate = 192000;
    c.fileType = "mp4";
    // The clips are the user's pictures: staged in a private folder of the user's own on disk
    // (CameraClipFolder), never the shared /tmp nor the memory-backed runtime folder. Without
    // one, preparing the recorder fails.
    auto folder = CameraClipFolder::thisRun();
    if (folder) c.outputDirectory = *folder;
    else log::line("[CameraCaptureCoordinator] no folder for clips: " + folder.error().message);
    c.filenamePrefix = "kivo-camera";
    // Bounded so a slow disk drops frames (counted by the recorder) instead of growing memory
    // and holding the capture pool's buffers: 0.2 s of video, about 1 s of audio.
    c.maximumQueuedVideoBuffers = 6;
    c.maximumQueuedAudioBuffers = 48;
    return c;
}

// The callbacks are installed after construction because weak_from_this() is empty until a
// shared_ptr owns the object; from the constructor they would hold an empty pointer and never run.
std::shared_ptr<CameraCaptureCoordinator> CameraCaptureCoordinator::make(Dependencies dependencies)
{
    auto coordinator = std::shared_ptr<CameraCaptureCoordinator>(new CameraCaptureCoordinator(std::move(dependencies)));
    coordinator->installCallbacks();
    return coordinator;
}

// Each dependency that was not supplied gets a working or inert default, so the other methods can
// call the contribution, the LAN output, the privacy filter and the recorder without null checks.
CameraCaptureCoordinator::CameraCaptureCoordinator(Dependencies d)
    : clock_(d.clock ? *d.clock : Clock::system()),
      contribution_(d.contribution ? std::move(d.contribution) : std::make_shared<SRTCaptureContribution>()),
      lan_(d.lanOutput ? std::move(d.lanOutput) : std::make_shared<InertLANOutput>()),
      privacy_(d.privacy ? std::move(d.privacy) : std::make_shared<CallPrivacy>()),
      videoOutput_(std::make_shared<CaptureVideoDataOutput>()),
      audioOutput_(std::make_shared<CaptureAudioDataOutput>())
{
    if (d.makeRecorder) recorder_ = d.makeRecorder(recorderConfiguration());
    // Covers both a missing factory and a factory that returned nothing.
    if (!recorder_) recorder_ = std::make_shared<InertRecorder>();
    videoOutput_->alwaysDiscardsLateVideoFrames = false;
    // Only the starting format; prepareStream sets it again for each camera stream, according to
    // the HLG setting.
    videoOutput_->setVideoPixelFormat(PixelFormat::nv12VideoRange);
}

// The lambdas hold weak pointers because the coordinator owns the objects that store them; a
// strong pointer would form a cycle and the destructor would never run.
void CameraCaptureCoordinator::installCallbacks()
{
    std::weak_ptr<CameraCaptureCoordinator> weak = weak_from_this();
    // One delegate serves both outputs, and handle() tells them apart by address. Giving both the
    // same queue puts video and audio handling on the queue that also owns the duplex flags.
    auto deliver = [weak](CaptureOutput& output, const SampleBufferRef& buffer) {
        if (auto self = weak.lock()) self->handle(buffer, output);
    };
    videoOutput_->setSampleBufferDelegate(deliver, captureQueue_);
    audioOutput_->setSampleBufferDelegate(deliver, captureQueue_);
    recorder_->setOnStart([weak] {
        if (auto self = weak.lock()) self->publishState();
    });
    recorder_->setOnFinish([weak](Result<std::filesystem::path> result) {
        auto self = weak.lock();
        if (!self) return;
        self->publishState();
        if (self->onRecordingFinished) self->onRecordingFinished(result);
    });
    // Handles a contribution that ended by itself: the LAN output is stopped with it. The lock
    // covers just the flag, because publishState() takes lock_ again.
    contribution_->setOnStopped([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->contribution_->stop();
        {
            MutexLock lock(self->lock_);
            self->streaming_ = false;
        }
        self->lan_->stop();
        self->publishState();
    });
    lan_->setOnStateChange([weak](VelmoraAVState) {
        if (auto self = weak.lock()) self->publishState();
    });
}

// Delegates are cleared first, then the outputs are taken out of the session, which may outlive
// this object and would otherwise keep them installed.
CameraCaptureCoordinator::~CameraCaptureCoordinator()
{
    videoOutput_->clearSampleBufferDelegate();
    audioOutput_->clearSampleBufferDelegate();
    std::shared_ptr<CaptureSession> session;
    {
        MutexLock lock(lock_);
        session = captureSession_.lock();
    }
    if (session) {
        session->beginConfiguration();
        session->removeOutput(videoOutput_);
        session->removeOutput(audioOutput_);
        session->commitConfiguration();
    }
}

// Held weakly: the sink's owner decides its lifetime, and handle() skips a sink that has gone.
void CameraCaptureCoordinator::setRecordingSink(std::weak_ptr<CaptureRecordingSink> sink)
{
    MutexLock lock(lock_);
    recordingSink_ = std::move(sink);
}

// The caller holds lock_. An external screen source takes precedence over the session; without
// one, ready means that both outputs are installed and the session runs. With neither source nor
// session, the default of State stands.
CameraCaptureCoordinator::State CameraCaptureCoordinator::currentStateLocked() const
{
    State s;
    auto session = captureSession_.lock();
    if (externalScreenSource_) {
        s.isCaptureReady = externalScreenReady_;
    } else if (session) {
        s.isCaptureReady = session->containsOutput(videoOutput_) && session->containsOutput(audioOutput_) &&
                           session->isRunning();
    }
    s.isStreaming = streaming_;
    s.isRecording = recorder_->state() == CaptureRecorder::RecorderState::recording;
    s.isAudioMuted = audioMuted_;
    s.velmoraAV = lan_->state();
    return s;
}

CameraCaptureCoordinator::State CameraCaptureCoordinator::currentState() const
{
    MutexLock lock(lock_);
    return currentStateLocked();
}

// Call it without lock_, which currentState() takes. The snapshot is made now, not when the main
// queue gets to it, so listeners see each published state in the order of posting, even if a newer
// one already exists.
void CameraCaptureCoordinator::publishState()
{
    State snapshot = currentState();
    std::weak_ptr<CameraCaptureCoordinator> weak = weak_from_this();
    MainQueue::post([weak, snapshot] {
        auto self = weak.lock();
        if (self && self->onStateChange) self->onStateChange(snapshot);
    });
}

// Moves the outputs to another session, or detaches them when `session` is null. On a change,
// recording and streaming end before the outputs leave the old session. Attaching the same session
// again keeps both running and only refreshes the position, the camera, mirroring and the
// contribution's video state.
void CameraCaptureCoordinator::attach(std::shared_ptr<CaptureSession> session, CaptureDevicePosition position,
                                      std::optional<std::string> cameraID)
{
    std::shared_ptr<CaptureSession> prior;
    bool changedSession;
    {
        MutexLock lock(lock_);
        prior = captureSession_.lock();
        changedSession = prior != session;
        // An absent ID leaves the earlier one in place instead of clearing it.
        if (cameraID) currentCameraID_ = cameraID;
        currentOrientation_ = CaptureVideoOrientation::landscapeLeft;
        currentPosition_ = position;
        // A stream or recording in progress keeps the orientation it began with; the new one is
        // taken over only when neither is active.
        if (!streaming_ && recorder_->state() == CaptureRecorder::RecorderState::idle) {
            activeMediaOrientation_ = CaptureVideoOrientation::landscapeLeft;
        }
    }
    if (prior && changedSession) {
        recorder_->stop();
        stopSequence();
        removeOutputs(*prior);
    }
    // There was no session and there is none now, so nothing has to be moved.
    if (!prior && !session) {
        publishState();
        return;
    }
    if (changedSession) {
        MutexLock lock(lock_);
        // Kept as a weak reference, so this object does not prolong the session's life. A null
        // session clears it.
        captureSession_ = session;
    }
    if (!session) {
        publishState();
        return;
    }
    installOutputs(*session);
    updateMirroring();
    CaptureVideoOrientation orientation;
    CaptureDevicePosition pos;
    std::optional<std::string> id;
    {
        MutexLock lock(lock_);
        orientation = activeMediaOrientation_;
        pos = currentPosition_;
        id = currentCameraID_;
    }
    contribution_->updateVideoState(orientation, pos, id);
    publishState();
}

void CameraCaptureCoordinator::removeOutputs(CaptureSession& session)
{
    session.beginConfiguration();
    if (session.containsOutput(videoOutput_)) session.removeOutput(videoOutput_);
    if (session.containsOutput(audioOutput_)) session.removeOutput(audioOutput_);
    session.commitConfiguration();
    NotificationCenter::defaultCenter().post(configurationDidChangeNotification, &session);
}

// Does nothing when both outputs are present, which spares a running session a needless
// reconfiguration. Otherwise the additions are grouped between begin and commit, and the
// notification follows the commit so that observers find the finished layout.
void CameraCaptureCoordinator::installOutputs(CaptureSession& session)
{
    bool videoBefore = session.containsOutput(videoOutput_);
    bool audioBefore = session.containsOutput(audioOutput_);
    if (videoBefore && audioBefore) return;
    session.beginConfiguration();
    if (!videoBefore) {
        if (session.canAddOutput(videoOutput_)) {
            session.addOutput(videoOutput_);
        } else {
            log::line("[CaptureCoordinator] WARNING: canAddOutput(videoOutput)=false — output stuck on another session?");
        }
    }
    if (!audioBefore && session.canAddOutput(audioOutput_)) session.addOutput(audioOutput_);
    session.commitConfiguration();
    log::line(strprintf("[CaptureCoordinator] installOutputs: running=%s videoInstalled=%s (was %s) videoConn=%s",
                        flag(session.isRunning()), flag(session.containsOutput(videoOutput_)), flag(videoBefore),
                        flag(videoOutput_->connection().has_value())));
    NotificationCenter::defaultCenter().post(configurationDidChangeNotification, &session);
}

// Mirrors the front camera only. It runs again after each attach and before each start, as the
// position may have changed.
void CameraCaptureCoordinator::updateMirroring()
{
    auto connection = videoOutput_->connection();
    if (!connection) return;
    CaptureDevicePosition position;
    {
        MutexLock lock(lock_);
        position = currentPosition_;
    }
    if (!connection->isVideoMirroringSupported) return;
    connection->automaticallyAdjustsVideoMirroring = false;
    connection->isVideoMirrored = position == CaptureDevicePosition::front;
    // `connection` is a local copy, so the two settings above take effect only once it is handed
    // back.
    videoOutput_->setConnection(connection);
}

// Has three outcomes: an error when the camera lacks the needed pixel format, false when the start
// is to be ignored (not ready, or already streaming or starting), and true when the caller may
// start with the orientation and position filled in. On the first two the out parameters are left
// unset and must not be read.
Result<bool> CameraCaptureCoordinator::prepareStream(const SRTConfig& config, CaptureVideoOrientation& orientation,
                                                     CaptureDevicePosition& position)
{
    bool screen;
    {
        MutexLock lock(lock_);
        if (!currentStateLocked().isCaptureReady) {
            log::line("[CaptureCoordinator] startStream ignored: capture not ready");
            return false;
        }
        if (streaming_ || starting_) return false;
        screen = externalScreenSource_;
    }
    // The pixel format belongs to the camera output, so a stream fed by an external screen skips
    // the check.
    if (!screen) {
        PixelFormat wanted = config.hlgEnabled ? PixelFormat::p010VideoRange : PixelFormat::nv12VideoRange;
        auto available = videoOutput_->availableVideoPixelFormatTypes();
        if (std::find(available.begin(), available.end(), wanted) == available.end()) {
            return Error{"VelmoraCapture", 1, "The camera cannot deliver the required capture bit depth."};
        }
        videoOutput_->setVideoPixelFormat(wanted);
    }
    {
        MutexLock lock(lock_);
        // Fixes the orientation for this stream; attach() leaves it alone while the stream runs.
        activeMediaOrientation_ = currentOrientation_;
        orientation = activeMediaOrientation_;
        position = currentPosition_;
    }
    updateMirroring();
    return true;
}

// Waits for the contribution's start and sets streaming_ only once that succeeded. An ignored
// start returns success, so a caller learns the real state from the published snapshot. Unlike
// startStreamAsync it sets no first-packet deadline.
Result<void> CameraCaptureCoordinator::startStream(const SRTConfig& config)
{
    CaptureVideoOrientation orientation;
    CaptureDevicePosition position;
    const Result<bool> prepared = prepareStream(config, orientation, position);
    if (!prepared) return prepared.error();
    if (!*prepared) return {};
    if (auto started = contribution_->start(config, orientation, position); !started) return started;
    {
        MutexLock lock(lock_);
        streaming_ = true;
    }
    publishState();
    return {};
}

// Marks the start as under way before handing it to the contribution, so a second start is ignored
// and a stop can cancel it. `done` is called on each path: refused, ignored, stale or finished.
void CameraCaptureCoordinator::startStreamAsync(const SRTConfig& config, std::function<void(Result<void>)> done)
{
    CaptureVideoOrientation orientation;
    CaptureDevicePosition position;
    const Result<bool> prepared = prepareStream(config, orientation, position);
    if (!prepared) return done(prepared.error());
    if (!*prepared) return done({});
    RunGeneration::Ticket run;
    {
        MutexLock lock(lock_);
        starting_ = true;
        // Taken under the same lock as starting_, so a stop sees either both or neither.
        run = streamRuns_.advance();
    }
    contribution_->startAsync(
        config, orientation, position,
        [weak = weak_from_this(), run, config, orientation, position, done = std::move(done)](Result<void> result) {
            auto self = weak.lock();
            // The coordinator is gone, but the caller still gets its answer.
            if (!self) return done(result);
            bool current;
            bool idle;
            {
                MutexLock lock(self->lock_);
                // Example: start A gets a ticket, a stop advances the runs, and start B sets
                // starting_ again. When A reports, starting_ is true but its ticket is stale, so
                // `current` is false. `idle` is false as well because B is starting, so the
                // contribution is left to B. Without B, `idle` would be true and A's late success
                // would be stopped.
                current = self->starting_ && self->streamRuns_.isCurrent(run);
                if (current) {
                    self->starting_ = false;
                    self->streaming_ = result.ok();
                }
                idle = !self->starting_ && !self->streaming_;
            }
            if (!current) {
                // Stopped before the start reported. A contribution that started anyway (its
                // start ran after the stop) is stopped now, unless a newer start owns it: the
                // user was told the stream is off.
                if (result) {
                    if (idle) self->contribution_->stop();
                    result = Error{"VelmoraCapture", -999, "The stream was stopped while starting."};
                }
                // A start that failed by itself keeps its own error; only a success is turned into
                // the stopped error.
                return done(result);
            }
            if (result) {
                self->publishState();
                self->watchFirstPacket(run, config, orientation, position, false);
            }
            done(result);
        });
}

// Arms one check on the main queue, timed by clock_. `retried` tells that check whether the single
// restart has been used up.
void CameraCaptureCoordinator::watchFirstPacket(RunGeneration::Ticket run, const SRTConfig& config,
                                                CaptureVideoOrientation orientation, CaptureDevicePosition position,
                                                bool retried)
{
    MainQueue::postAfter(
        firstPacketDeadline,
        [weak = weak_from_this(), run, config, orientation, position, retried] {
            if (auto self = weak.lock()) self->firstPacketOverdue(run, config, orientation, position, retried);
        },
        clock_);
}

// Allows at most two deadlines per run: the first silent one restarts the contribution, the second
// abandons the stream. If a packet has gone out, no further check is armed.
void CameraCaptureCoordinator::firstPacketOverdue(RunGeneration::Ticket run, const SRTConfig& config,
                                                  CaptureVideoOrientation orientation, CaptureDevicePosition position,
                                                  bool retried)
{
    {
        MutexLock lock(lock_);
        if (!streaming_ || !streamRuns_.isCurrent(run)) return; // stopped or started again since
    }
    if (contribution_->hasSentFirstPacket()) return;
    if (retried) {
        log::line("[CaptureCoordinator] the stream's second start sent nothing either: giving up");
        return abandonStream(run, streamNeverStartedNotice);
    }
    // A start that connected but never got a packet out (seen about once in a hundred starts
    // on a loaded machine) is started once more, the same run: a stop meanwhile ends it.
    log::line(strprintf("[CaptureCoordinator] no packet on the wire %.0f s after the stream started: starting it again",
                        std::chrono::duration<double>(firstPacketDeadline).count()));
    contribution_->stop();
    // The ticket is not advanced and starting_ stays false, so the report below is judged by
    // streaming_ and the same run. A stopSequence() in between changes both and makes it stale.
    contribution_->startAsync(
        config, orientation, position,
        [weak = weak_from_this(), run, config, orientation, position](Result<void> result) {
            auto self = weak.lock();
            if (!self) return;
            bool current;
            bool idle;
            {
                MutexLock lock(self->lock_);
                current = self->streaming_ && self->streamRuns_.isCurrent(run);
                idle = !self->starting_ && !self->streaming_;
            }
            if (!current) {
                // Stopped while starting again: what started anyway goes, unless a newer start owns it.
                if (result && idle) self->contribution_->stop();
                return;
            }
            // A restart that fails outright ends like one that stays silent, with the same notice.
            if (!result) return self->abandonStream(run, streamNeverStartedNotice);
            self->watchFirstPacket(run, config, orientation, position, true);
        });
}

// Checks and clears under one lock, so a run can be abandoned only once and a newer stream is
// never touched. The notice comes after the stop and the published state.
void CameraCaptureCoordinator::abandonStream(RunGeneration::Ticket run, const std::string& why)
{
    {
        MutexLock lock(lock_);
        if (!streaming_ || !streamRuns_.isCurrent(run)) return;
        streaming_ = false;
        streamRuns_.advance();
    }
    contribution_->stop();
    lan_->stop();
    publishState();
    if (onStreamNotice) onStreamNotice(why);
}

// Runs on the capture queue, where handle() also appends, so the change does not overlap with a
// buffer being appended. The caller waits, which is why capturing `config` and `captureChange` by
// reference is sound.
Result<void> CameraCaptureCoordinator::updateStream(const SRTConfig& config, std::function<Result<void>()> captureChange)
{
    return captureQueue_.sync([&] { return contribution_->reconfigure(config, std::move(captureChange)); });
}

// Can be called at any time, including when nothing runs: the ticket still advances, but the
// contribution and the LAN output are stopped only if a stream was on or starting.
void CameraCaptureCoordinator::stopSequence()
{
    bool was;
    {
        MutexLock lock(lock_);
        // A start under way is ended as well: its report is stale from now on.
        was = streaming_ || starting_;
        streaming_ = false;
        starting_ = false;
        streamRuns_.advance();
    }
    if (!was) return;
    contribution_->stop();
    lan_->stop();
    publishState();
}

void CameraCaptureCoordinator::stopStream() { stopSequence(); }

// A source that is not ready ends the stream, whether or not `active` is set, so going back to the
// camera with `ready` false stops it too. The flags change first, so the published states already
// show the new source.
void CameraCaptureCoordinator::setExternalScreenSource(bool active, bool ready)
{
    {
        MutexLock lock(lock_);
        externalScreenSource_ = active;
        externalScreenReady_ = ready;
    }
    if (!ready) stopSequence();
    publishState();
}

void CameraCaptureCoordinator::setAudioMuted(bool muted)
{
    {
        MutexLock lock(lock_);
        // An unchanged value returns early, which avoids a log line and a state update without
        // news.
        if (audioMuted_ == muted) return;
        audioMuted_ = muted;
    }
    log::line(std::string("[CaptureCoordinator] audio ") + (muted ? "muted" : "unmuted"));
    publishState();
}

// Shared setter for the two duplex flags. They carry no lock because they are written here and
// read in handle(), both on the capture queue.
void CameraCaptureCoordinator::setOnCaptureQueue(bool CameraCaptureCoordinator::*flag, bool on)
{
    // Posted, not waited for: the capture queue may be busy with the contribution (a reconnect,
    // an encoder), and the callers include the GUI thread. Buffers delivered after this call
    // queue behind it, so each one is handled with the flag as it was when it arrived.
    captureQueue_.async([weak = weak_from_this(), flag, on] {
        if (auto self = weak.lock()) (*self).*flag = on;
    });
}

void CameraCaptureCoordinator::setDuplexInput(bool on) { setOnCaptureQueue(&CameraCaptureCoordinator::duplexInput_, on); }

void CameraCaptureCoordinator::setDuplexCameraEnabled(bool on)
{
    setOnCaptureQueue(&CameraCaptureCoordinator::duplexCameraEnabled_, on);
}

// Kept apart from audioMuted_, so that releasing the hold brings back the user's own choice: if
// the user had muted before, the audio stays muted afterwards. The hold is not part of the
// published State.
void CameraCaptureCoordinator::setTalkbackMicrophoneHeld(bool held)
{
    MutexLock lock(lock_);
    talkbackMicrophoneHeld_ = held;
}

bool CameraCaptureCoordinator::outgoingAudioMuted() const
{
    MutexLock lock(lock_);
    return audioMuted_ || talkbackMicrophoneHeld_;
}

// Needs a ready capture source and an idle recorder. It only prepares the recorder; the recording
// state is published again from the recorder's own start callback.
void CameraCaptureCoordinator::startRecording()
{
    {
        MutexLock lock(lock_);
        if (!currentStateLocked().isCaptureReady) {
            log::line("[CaptureCoordinator] startRecording ignored: capture not ready");
            return;
        }
    }
    if (recorder_->state() != CaptureRecorder::RecorderState::idle) {
        log::line("[CaptureCoordinator] startRecording ignored: recorder busy");
        // The one who pressed Record learns it, and whoever waits for the start stops waiting.
        if (onRecordingRefused) onRecordingRefused(recorderFinishingNotice);
        return;
    }
    CaptureVideoOrientation orientation;
    {
        MutexLock lock(lock_);
        activeMediaOrientation_ = currentOrientation_;
        orientation = activeMediaOrientation_;
    }
    updateMirroring();
    auto prepared = recorder_->prepare(orientation);
    if (prepared) {
        log::line("[CaptureCoordinator] startRecording requested");
    } else {
        log::line("[CaptureCoordinator] startRecording failed: " + prepared.error().localizedDescription());
        // A failed preparation takes the same route as a failed recording, so listeners need only
        // one handler.
        if (onRecordingFinished) onRecordingFinished(prepared.error());
    }
    publishState();
}

void CameraCaptureCoordinator::stopRecording() { recorder_->stop(); }

// Runs on the capture queue for each buffer. The flags and the sink are read once under lock_, so
// one buffer sees one consistent setting, and the strong reference keeps the sink alive until the
// call ends.
void CameraCaptureCoordinator::handle(const SampleBufferRef& buffer, const CaptureOutput& output)
{
    bool screen;
    bool muted;
    std::shared_ptr<CaptureRecordingSink> sink;
    {
        MutexLock lock(lock_);
        screen = externalScreenSource_;
        muted = audioMuted_ || talkbackMicrophoneHeld_;
        sink = recordingSink_.lock();
    }
    // The screen source supplies the media now, so camera and microphone buffers reach none of the
    // consumers below.
    if (screen) return;

    if (&output == videoOutput_.get()) {
        countDeliveredRate(buffer);
        // Only the contribution gets the black picture; the LAN output, the recorder and the sink
        // below receive the camera frame. If no black picture can be made, the contribution gets
        // nothing for this frame, never the real image.
        if (duplexCameraEnabled_) {
            contribution_->appendVideo(buffer);
        } else if (auto black = privacy_->privacyFrame(buffer)) {
            contribution_->appendVideo(black);
        }
        if (lan_->isRunning() && buffer->imageBuffer()) {
            lan_->appendVideo(buffer->imageBuffer(), buffer->presentationTimeStamp());
        }
        recorder_->appendVideo(buffer);
        if (sink) sink->appendVideo(buffer);
        return;
    }
    if (&output == audioOutput_.get()) {
        // Called ahead of the mute handling, so the wave callback gets the buffer even while
        // muted.
        if (auto wave = onAudioWave.load()) wave(buffer);
        // The contribution, the LAN output and the recorder are given muted buffers along with the
        // flag, whereas the sink gets none. With duplex input on, the contribution receives no
        // audio from here.
        if (!duplexInput_) contribution_->appendAudio(buffer, muted);
        if (lan_->isRunning()) lan_->appendAudio(buffer, muted);
        recorder_->appendAudio(buffer, muted);
        if (sink && !muted) sink->appendAudio(buffer);
    }
}

// Logs the delivered frame rate over windows of 120 frames, measured by presentation time. Its
// window fields need no lock, as only handle() on the capture queue gets here.
void CameraCaptureCoordinator::countDeliveredRate(const SampleBufferRef& buffer)
{
    MediaTime pts = buffer->presentationTimeStamp();
    if (!pts.isValid()) return;
    if (!fpsWindowStartPTS_.isValid()) {
        fpsWindowStartPTS_ = pts;
        // The opening frame is not counted, so the count equals the number of intervals: 120 more
        // frames spanning 4 s give 120 / 4 = 30.00 fps.
        fpsWindowCount_ = 0;
        return;
    }
    if (++fpsWindowCount_ < 120) return;
    double elapsed = (pts - fpsWindowStartPTS_).seconds();
    // Timestamps that stood still or ran backwards give no usable rate; the log is skipped, but a
    // new window still begins below.
    if (elapsed > 0) {
        bool sinkSet;
        {
            MutexLock lock(lock_);
            sinkSet = !recordingSink_.expired();
        }
        double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
        // Example: a clock reading of 100.050 s for a frame stamped 100.000 s gives a lag of about
        // 50 ms. The figure means something only if both use the same time base.
        auto lag = static_cast<long long>((now - pts.seconds()) * 1000.0);
        log::line(strprintf("[CaptureCoordinator] DELIVERED capture rate = %.2f fps, frame lag %lld ms (recordingSink=%s)",
                            fpsWindowCount_ / elapsed, lag, sinkSet ? "set" : "nil"));
    }
    // The frame that closes one window opens the next, so no interval between them is lost.
    fpsWindowStartPTS_ = pts;
    fpsWindowCount_ = 0;
}

} // namespace velmora
