// What CameraAblyController needs of the capture coordinator: its state, the session it
// takes pictures from, the live contribution (start, live change, stop), mute and local
// recording. The app's is the capture coordinator; tests use a fake.
//
// Threads: every member is called on the main thread. An implementation may hop to its own
// capture queue inside a call, but must keep that short and never wait there for the main
// thread.
#pragma once

#include "Velmora/capture/VelmoraAVState.h"
#include "Velmora/platform/CaptureDevice.h"
#include "base/Error.h"

#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CaptureRecordingSink;
class CaptureSession;
class SampleBuffer;
struct SRTConfig;

class CaptureContext {
public:
    /// The coordinator's flags, read together under its lock.
    struct State {
        bool isCaptureReady = false;
        bool isStreaming = false;
        bool isRecording = false;
        bool isAudioMuted = false;
        bool operator==(const State&) const = default;
    };

    virtual ~CaptureContext() = default;

    virtual State currentState() const = 0;
    /// The LAN output's state, read with the coordinator's state. The app's coordinator must
    /// override it; the default is a LAN output that publishes nothing.
    virtual VelmoraAVState velmoraAVState() const { return {}; }
    /// Binds the coordinator's outputs to `session` (or to none).
    virtual void attach(std::shared_ptr<CaptureSession> session, CaptureDevicePosition position,
                        std::optional<std::string> cameraID) = 0;
    /// Starts the contribution; an error when it cannot.
    virtual std::optional<Error> startStream(const SRTConfig& config) = 0;
    /// startStream() without holding the main thread: `done` gets the outcome on the main
    /// thread, later (the app's coordinator) or at once (the default).
    virtual void startStreamAsync(const SRTConfig& config, std::function<void(std::optional<Error>)> done)
    {
        done(startStream(config));
    }
    /// Reconfigures the running contribution; `captureChange` adapts the camera to it and its
    /// error fails the change.
    virtual std::optional<Error> updateStream(const SRTConfig& config,
                                              const std::function<std::optional<Error>()>& captureChange) = 0;
    virtual void stopStream() = 0;
    virtual void setAudioMuted(bool muted) = 0;
    /// While off, a black picture goes out in place of the camera's.
    virtual void setDuplexCameraEnabled(bool enabled) = 0;
    /// Holds (true) or releases the camera microphone for talkback playing on loudspeakers:
    /// while held the contribution gets the microphone's audio as muted. The app's coordinator
    /// must override it; the default does nothing.
    virtual void setTalkbackMicrophoneHeld(bool /*held*/) {}
    /// The screen, not the camera, feeds the contribution (`active`), and whether it has
    /// frames (`ready`). The app's coordinator must override it; the default does nothing.
    virtual void setExternalScreenSource(bool /*active*/, bool /*ready*/) {}
    /// Hands every microphone buffer to `ingest`, on the capture queue (none: stop). The app's
    /// coordinator must override it; the default hands nothing.
    virtual void setAudioWave(std::function<void(const SampleBuffer&)> /*ingest*/) {}
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    /// During a two-way call the call audio owns the microphone (`on`): the contribution gets
    /// no captured microphone audio, only what appendCallAudio() hands it. Done before it
    /// returns. The app's coordinator must override it; the default does nothing.
    virtual void setDuplexInput(bool /*on*/) {}
    /// The call's echo-cancelled microphone for the contribution; called on the call audio's
    /// own queue (any thread but the main thread's waits). The default drops it.
    virtual void appendCallAudio(SampleBufferRef /*buffer*/, bool /*muted*/) {}
    /// The studio take's recording sink, held weakly (none: no sink). The default does nothing.
    virtual void setRecordingSink(std::weak_ptr<CaptureRecordingSink> /*sink*/) {}
};

} // namespace velmora
