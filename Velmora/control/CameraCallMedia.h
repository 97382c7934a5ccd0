// The camera's media in a two-way call. While a call the camera hosts runs, the guest's
// stream (read from the media server as "conversation/" + the accepted request's id) plays
// through echo-cancelled call audio (DuplexCallAudio on the desktop's loudspeaker and
// microphone), and the live stream the guest watches carries that audio's microphone instead
// of the raw one, so the guest does not hear itself back. The call's microphone key mutes it.
// When the call ends the call audio stops and the raw microphone goes back into the stream.
//
// The messaging controller makes one and installs it on the app's TwoWayCamera: it subscribes
// to the call's start and end events and its microphone switch (setMicrophoneMuted), and sets
// the call's player. A guest's side of a call is left alone.
//
// Threads: main thread, like the call, which never waits on the call audio: opening and
// closing it (PipeWire) run on the serial queue "velmora.call.host.devices", in the order
// asked, and the answer comes back on the main queue, where the guest's player, the stream's
// microphone and the call's audio status follow it. Every call start and end begins a new run
// (RunGeneration): a start still queued when the call ends opens nothing, a start under way is
// closed by the close queued behind it, and a late answer of an earlier run is dropped, so what
// the call shows is what runs. The call audio hands its microphone to the capture context on
// its own queue; the mute flag it reads there is atomic.
#pragma once

#include "Velmora/calls/CallListeners.h"
#include "Velmora/calls/ConversationJoinRequest.h"
#include "Velmora/media/RunGeneration.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CaptureContext;
class DuplexCallAudio;
class SRTPlayer;
class TwoWayCamera;

class CameraCallMedia : public std::enable_shared_from_this<CameraCallMedia> {
public:
    /// Decoded sound of the guest: interleaved 16-bit samples and the channel count.
    using GuestSound = std::function<void(const std::vector<std::int16_t>& samples, int channels)>;

    /// What the media needs from its surroundings; every member has a working default.
    struct Environment {
        /// New call audio (not started); by default over the desktop's default devices.
        std::function<std::shared_ptr<DuplexCallAudio>()> makeAudio;
        /// A started player of the guest's stream `path` whose decoded sound goes to `output`
        /// (none: it plays by itself); by default read from the live media server.
        std::function<std::shared_ptr<SRTPlayer>(const std::string& path, GuestSound output)> makePlayer;
    };

    static std::shared_ptr<CameraCallMedia> create(std::shared_ptr<CaptureContext> capture, Environment environment = {});
    ~CameraCallMedia();

    /// Installs the media on `call` (replacing an earlier installation).
    void install(const std::shared_ptr<TwoWayCamera>& call);
    /// Stops what runs and unsubscribes from the call.
    void uninstall();

    /// The call audio of the running call once it answered that it runs; null outside a call,
    /// while it opens or when it could not start.
    std::shared_ptr<DuplexCallAudio> audio() const { return audioRunning_ ? audio_ : nullptr; }
    bool microphoneMuted() const { return microphoneMuted_->load(); }

private:
    CameraCallMedia(std::shared_ptr<CaptureContext> capture, Environment environment);

    void callStarted(const ConversationJoinRequest& request);
    void callEnded();
    void audioAnswered(const std::string& path, const Result<void>& started);
    /// Lets the run's call audio go; the devices' queue closes it.
    void closeAudio();

    std::shared_ptr<CaptureContext> capture_;
    Environment environment_;
    std::weak_ptr<TwoWayCamera> call_;
    CallSubscription startSubscription_;
    CallSubscription endSubscription_;
    CallSubscription microphoneSubscription_;
    // Advanced (on the main thread) by every call start and end; read by the queued work.
    RunGeneration run_;
    // The run's call audio, made here and opened on deviceQueue_; audioRunning_ once its start
    // answered that it runs.
    std::shared_ptr<DuplexCallAudio> audio_;
    bool audioRunning_ = false;
    bool duplexInput_ = false;
    // Read by the call audio's queue; shared so a late block after uninstall finds it.
    std::shared_ptr<std::atomic<bool>> microphoneMuted_ = std::make_shared<std::atomic<bool>>(true);

    // On deviceQueue_: the call audio its starts opened.
    std::shared_ptr<DuplexCallAudio> openAudio_;
    // Last, drained (closing what it opened) before the rest goes.
    DispatchQueue deviceQueue_{"velmora.call.host.devices"};
};

} // namespace velmora
