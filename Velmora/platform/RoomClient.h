// A WebRTC room client for the return-media service: join a room with a URL and a token,
// publish one audio track fed with app audio and one buffer-fed video track, subscribe to
// chosen remote tracks, and receive remote audio as PCM and remote video as frames.
//
// Audio never touches a device in here: the audio track carries only what pushAppAudio()
// hands in, and remote audio leaves through the renderers added to remote tracks; the app
// plays it on PipeWire itself.
//
// The desktop's implementation drives the service's own client core through its FFI
// (Velmora/platform/livekit/); tests use a scripted fake.
//
// Threads: call every member from the main thread. Completions and delegate events are
// posted to the main queue. Audio renderers and video frame handlers run on the client's own
// threads and must only copy or hand off.
#pragma once

#include "base/Error.h"
#include "mediatypes/PCMBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

enum class RoomTrackSource { unknown, camera, microphone, screenShare, screenShareAudio };
enum class RoomTrackKind { audio, video };

/// Receives a remote audio track's PCM, on the client's thread.
class RoomAudioRenderer {
public:
    virtual ~RoomAudioRenderer() = default;
    virtual void receive(const PCMBuffer& buffer) = 0;
};

/// One decoded remote video frame (I420 planes, tightly packed).
struct RoomVideoFrame {
    int width = 0;
    int height = 0;
    std::int64_t timestampMicros = 0;
    std::vector<std::uint8_t> i420;
};

/// A subscribed remote track.
class RoomRemoteTrack {
public:
    virtual ~RoomRemoteTrack() = default;
    virtual std::string sid() const = 0;
    virtual RoomTrackKind kind() const = 0;
    /// Audio tracks: PCM goes to every renderer added, until it is removed.
    virtual void addAudioRenderer(std::shared_ptr<RoomAudioRenderer> renderer) = 0;
    virtual void removeAudioRenderer(const std::shared_ptr<RoomAudioRenderer>& renderer) = 0;
    /// Video tracks: frames go to `handler` (none: frames are not read).
    virtual void setFrameHandler(std::function<void(const RoomVideoFrame&)> handler) = 0;
};

/// A track another participant publishes.
class RoomRemotePublication {
public:
    virtual ~RoomRemotePublication() = default;
    virtual std::string sid() const = 0;
    virtual RoomTrackSource source() const = 0;
    virtual RoomTrackKind kind() const = 0;
    /// The track while subscribed.
    virtual std::shared_ptr<RoomRemoteTrack> track() const = 0;
    virtual void setSubscribed(bool subscribed, std::function<void(Result<void>)> done) = 0;
};

class RoomRemoteParticipant {
public:
    virtual ~RoomRemoteParticipant() = default;
    virtual std::string identity() const = 0;
    virtual std::vector<std::shared_ptr<RoomRemotePublication>> publications() const = 0;
};

/// A track this client publishes.
class RoomLocalPublication {
public:
    virtual ~RoomLocalPublication() = default;
    virtual std::string sid() const = 0;
};

/// A local video track fed with frames by its owner (a capture).
class RoomLocalVideoTrack {
public:
    virtual ~RoomLocalVideoTrack() = default;
    virtual std::string name() const = 0;
    /// Hands one frame (I420, `width` x `height`) to the track; any thread.
    virtual void captureFrame(const RoomVideoFrame& frame) = 0;
};

/// What connect() asks of the client core.
struct RoomConnectOptions {
    bool autoSubscribe = false;
    int reconnectAttempts = 10;
    double firstReconnectDelay = 0.3; // seconds
    double maximumReconnectDelay = 7.0;
    double socketConnectTimeout = 10.0;
    double primaryTransportConnectTimeout = 10.0;
    double publisherTransportConnectTimeout = 10.0;
    bool dscp = false;
    bool microphoneAtConnect = false;
    int protocolVersion = 16;
    int clientProtocol = 1;
};

/// Process-wide audio of the client core.
struct RoomAudioSettings {
    bool voiceProcessingAllowed = false;
    bool advancedDucking = false;
    bool manualRendering = true;
    float microphoneVolume = 0.0f;
    float appAudioVolume = 1.0f;
};

struct RoomAudioPublishOptions {
    std::string name;
    int maximumBitrate = 32000;
    bool dtx = false;
    bool red = true;
    /// Echo cancellation, gain control, noise suppression, high-pass filter, typing noise.
    bool captureProcessing = false;
};

struct RoomVideoPublishOptions {
    int maximumBitrate = 350000;
    double maximumFramerate = 15.0;
    bool simulcast = false;
};

/// Room events, on the main queue.
class RoomDelegate {
public:
    virtual ~RoomDelegate() = default;
    virtual void trackPublished(const std::shared_ptr<RoomRemoteParticipant>& participant,
                                const std::shared_ptr<RoomRemotePublication>& publication) = 0;
    virtual void trackSubscribed(const std::shared_ptr<RoomRemoteParticipant>& participant,
                                 const std::shared_ptr<RoomRemotePublication>& publication) = 0;
    virtual void trackUnsubscribed(const std::shared_ptr<RoomRemoteParticipant>& participant,
                                   const std::shared_ptr<RoomRemotePublication>& publication) = 0;
    /// The room was lost (an error) or left.
    virtual void disconnected(const std::optional<Error>& error) = 0;
};

class RoomClient {
public:
    virtual ~RoomClient() = default;

    /// Sets the client core's process-wide audio.
    virtual Result<void> configureAudio(const RoomAudioSettings& settings) = 0;
    /// Events go to `delegate` while it lives; none: no events.
    virtual void setDelegate(std::weak_ptr<RoomDelegate> delegate) = 0;

    virtual void connect(const std::string& url, const std::string& token, const RoomConnectOptions& options,
                         std::function<void(Result<void>)> done) = 0;
    /// Leaves the room; `done` runs once it is left (also when it never was joined).
    virtual void disconnect(std::function<void()> done) = 0;
    virtual bool isConnected() const = 0;
    virtual std::vector<std::shared_ptr<RoomRemoteParticipant>> remoteParticipants() const = 0;

    /// Publishes the audio track that carries what pushAppAudio() hands in.
    virtual void publishAudio(const RoomAudioPublishOptions& options,
                              std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done) = 0;
    /// A video track named `name` for frames of `width` x `height` at `fps`.
    virtual std::shared_ptr<RoomLocalVideoTrack> makeVideoTrack(const std::string& name, RoomTrackSource source,
                                                                int width, int height, double fps) = 0;
    virtual void publishVideo(std::shared_ptr<RoomLocalVideoTrack> track, const RoomVideoPublishOptions& options,
                              std::function<void(Result<std::shared_ptr<RoomLocalPublication>>)> done) = 0;
    virtual void unpublish(std::shared_ptr<RoomLocalPublication> publication, std::function<void(Result<void>)> done) = 0;

    /// App audio for the published audio track: 16-bit mono at 48 kHz; any thread.
    virtual void pushAppAudio(const std::int16_t* samples, int frames) = 0;
};

} // namespace velmora
