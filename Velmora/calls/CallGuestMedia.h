// A viewer's own media in a two-way call it joined: its microphone and its camera, published to
// the live media server as "conversation/" + the accepted request's id (Opus, and H.264 for the
// picture, in MPEG-TS over SRT), where the camera reads and plays them (CameraCallMedia).
//
// The microphone goes through echo-cancelled call audio (DuplexCallAudio) that also plays what
// the viewer hears of the camera, its live stream's sound, taken from the stream's player, so
// the camera does not hear itself back. The call's microphone key mutes it (silence of the same
// length goes out). The picture is the viewer's camera while the call's camera is on, else a
// black picture of the same size (CallCameraPrivacy) at the same rate, so the stream keeps its
// shape, its clock (the picture carries the stream's PCR) and the camera is released while off.
//
// The app makes one per accepted join and calls join() with the call; the media then follows
// the call's switches (it subscribes to setMicrophoneMuted and setCameraEnabled beside the
// call's other owners) and ends with the call (publishLeft(), "left" from the camera, leave()),
// when it unsubscribes. stop() ends it earlier.
//
// Threads: join(), stop() and the call's switches on the main thread, which never waits on
// them: opening and closing the call audio and the camera (PipeWire) run on the serial queue
// "velmora.call.guest.devices", in the order asked, and answer on the main queue; the pictures
// (camera and black) and their order run on "velmora.call.guest", the publisher's first
// connect on "velmora.call.guest.connect"; the call audio's microphone reaches the publisher
// on the audio's work queue, reading the atomic mute flag. Every join and stop starts a new
// run (RunGeneration): work queued for an earlier run opens nothing, and its reports are
// dropped, so what runs is what was last asked. No callback of a stopped media reaches the
// publisher or the call: the devices close before the publisher stops, and the publisher
// stops on the picture queue once it is no longer the one the pictures go to.
#pragma once

#include "Velmora/calls/CallListeners.h"
#include "Velmora/calls/ConversationJoinRequest.h"
#include "Velmora/calls/ReturnCamera.h"
#include "Velmora/capture/CallCameraPrivacy.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/media/SRTConfig.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "mediatypes/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class DuplexCallAudio;
class SRTPlayer;
class Timer;
class TwoWayCamera;

class CallGuestMedia : public std::enable_shared_from_this<CallGuestMedia> {
public:
    /// The picture: square, the size and rate of a viewer's return camera.
    static constexpr int side = 640;
    static constexpr int framesPerSecond = 15;
    static constexpr std::int64_t videoBitrate = 800000;
    /// A conversation is interactive: the same short latency the camera reads it with.
    static constexpr int latencyMicros = 120000;
    /// Camera pictures older than this count as none: black pictures fill in (a starting or
    /// stalled camera never stops the stream's clock).
    static constexpr double cameraSilenceSeconds = 0.25;
    /// Camera pictures waiting for the picture queue at most; more are dropped.
    static constexpr int maximumPendingPictures = 4;

    /// Decoded sound of the stream the viewer plays: interleaved 16-bit samples and channels.
    using StreamSound = std::function<void(const std::vector<std::int16_t>& samples, int channels)>;
    /// Sends the played stream's decoded sound to the given handler (none: back to the
    /// player's own output); false when there is no stream.
    using StreamAudio = std::function<bool(StreamSound)>;

    /// The sending road as the media uses it: by default an SRTContribution.
    class Publisher {
    public:
        virtual ~Publisher() = default;
        /// Connects and builds the chain; blocks for the first connect.
        virtual Result<void> start(const SRTConfig& config) = 0;
        virtual void appendVideo(const SampleBufferRef& picture) = 0;
        /// `muted`: silence of the same length.
        virtual void appendAudio(const SampleBufferRef& sound, bool muted) = 0;
        virtual void stop() = 0;
        /// Called (on the main queue) when the publisher gives up by itself.
        std::function<void()> onGaveUp;
    };

    /// What the media is made of; every member but the host has a working default.
    struct Environment {
        /// The live media server's SRT host and port.
        std::string host;
        int port = 8890;
        /// New call audio (not started); by default over the desktop's default devices.
        std::function<std::shared_ptr<DuplexCallAudio>()> makeAudio;
        /// The viewer's camera (not started); by default the desktop's default camera.
        std::function<std::unique_ptr<ReturnCamera>()> makeCamera;
        std::function<std::shared_ptr<Publisher>()> makePublisher;
        Clock* clock = nullptr;
    };

    /// What the media does, for the views and tests.
    struct State {
        bool running = false;
        std::optional<std::string> path;
        bool microphoneMuted = true;
        bool cameraOn = false;
        bool audioRunning = false;
        bool publishing = false; // the first connect succeeded
    };

    static std::shared_ptr<CallGuestMedia> create(Environment environment);
    ~CallGuestMedia();
    CallGuestMedia(const CallGuestMedia&) = delete;
    CallGuestMedia& operator=(const CallGuestMedia&) = delete;

    /// Starts the media of `call`'s running call, which this side joined as the guest (its
    /// accepted request names the stream); `streamAudio` reaches the sound the viewer plays.
    /// False (and nothing runs) when the call is not a guest's running call or its request id
    /// is not a plain UUID.
    bool join(const std::shared_ptr<TwoWayCamera>& call, StreamAudio streamAudio);
    /// The app's hand-off of an accepted join: the stream the viewer watches becomes the
    /// call's borrowed player (the call's microphone key works while it has one; the call's
    /// end gives it back to the viewing, still playing) unless the call has one, and its sound
    /// plays through the call audio until the call ends.
    bool joinWatching(const std::shared_ptr<TwoWayCamera>& call, const std::shared_ptr<SRTPlayer>& watched);
    /// The viewer replaced the stream it watches during the call (a pause and a resume make a
    /// new player): the call borrows the new one and its sound goes through the call audio; the
    /// old one's sound is handed back. Nothing when no call runs or the call owns its player.
    void replaceWatched(const std::shared_ptr<SRTPlayer>& watched, StreamAudio streamAudio);
    void replaceWatched(const std::shared_ptr<SRTPlayer>& watched) { replaceWatched(watched, streamAudioOf(watched)); }
    /// Ends everything that runs and unsubscribes from the call; safe more than once.
    void stop();

    State state() const;

    /// "conversation/" + `requestID` for a UUID only (the id becomes a stream path).
    static std::optional<std::string> streamPath(const std::string& requestID);
    /// The SRTConfig the guest's stream is published with.
    static SRTConfig streamConfig(const std::string& host, int port, const std::string& path);
    /// Hands a player's decoded sound over (a StreamAudio over `player`, held weakly).
    static StreamAudio streamAudioOf(const std::shared_ptr<SRTPlayer>& player);
    /// A camera picture (I420) as the NV12 sample the encoder takes; none for an odd size.
    static SampleBufferRef pictureSample(const RoomVideoFrame& frame);

private:
    explicit CallGuestMedia(Environment environment);

    void setMicrophoneMuted(bool muted);
    void setCameraEnabled(bool enabled);
    void switchCamera(RunGeneration::Ticket run, bool on);
    void startAudio(StreamAudio streamAudio, RunGeneration::Ticket run);
    void audioStarted(const Result<void>& started);
    /// Sends the stream's sound (streamAudio_) through `audio`; false when it cannot.
    bool redirectStream(const std::shared_ptr<DuplexCallAudio>& audio);
    // On deviceQueue_.
    void openCamera(std::unique_ptr<ReturnCamera> camera);
    void closeCamera();
    // On queue_.
    void sendPicture(const SampleBufferRef& picture, bool fromCamera);
    void tick();
    void published(RunGeneration::Ticket run, const Result<void>& result);

    Environment environment_;
    Clock& clock_;
    // Advanced (on the main thread) by every join and stop; read by the queued work.
    RunGeneration run_;

    // Main thread.
    bool running_ = false;
    std::weak_ptr<TwoWayCamera> call_;
    CallSubscription microphoneSubscription_;
    CallSubscription cameraSubscription_;
    CallSubscription endSubscription_;
    std::optional<std::string> path_;
    // The run's call audio, made here and opened on deviceQueue_ (the stream's sound goes to it).
    std::shared_ptr<DuplexCallAudio> audio_;
    StreamAudio streamAudio_;
    bool redirected_ = false;
    std::shared_ptr<Publisher> publisher_;
    bool publishing_ = false;
    // What the devices' answers told.
    bool audioRunning_ = false;
    bool cameraOn_ = false;
    bool cameraWanted_ = false;
    // The call audio's microphone holds its own reference.
    std::shared_ptr<std::atomic<bool>> microphoneMuted_ = std::make_shared<std::atomic<bool>>(true);

    // Counts the camera's starts; a picture of an earlier one is dropped (read on the
    // camera's queue and queue_).
    std::atomic<std::uint64_t> cameraRun_{0};
    std::atomic<int> pendingPictures_{0};

    // On deviceQueue_: what its starts opened.
    std::unique_ptr<ReturnCamera> camera_;
    std::shared_ptr<DuplexCallAudio> openAudio_;

    // On queue_.
    std::shared_ptr<Publisher> sending_; // the run's publisher, the pictures' destination
    RunGeneration::Ticket sendingRun_ = 0;
    std::unique_ptr<Timer> timer_;
    CallCameraPrivacy privacy_;
    SampleBufferRef blackTemplate_;
    std::optional<MediaTime> lastPicture_;
    std::optional<Clock::TimePoint> lastCameraPicture_;

    // Last, drained before the rest goes, in this order: the devices' queue (which closes the
    // devices and posts the publisher's stop to the picture queue), the picture queue (whose
    // stop cuts a hanging connect short), then the connect's.
    DispatchQueue connectQueue_{"velmora.call.guest.connect"};
    DispatchQueue queue_{"velmora.call.guest"};
    DispatchQueue deviceQueue_{"velmora.call.guest.devices"};
};

} // namespace velmora
