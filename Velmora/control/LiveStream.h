// The camera's live contribution to the media server: its settings (the stored quality preset
// and codec, HDR transport, the camera or the screen as source), starting and stopping it
// through the capture coordinator, a change of preset while live, and what follows the stream
// being live: the computer held awake and the transport announced on the tenant's presence.
// The stream's path, and so its playback address, come from the session's room and stream id.
//
// Owned by CameraAblyController, which mirrors the capture state and tells the stream when to
// hold the computer awake and announce itself; the stream asks its owner through `Host`.
//
// Threads: main thread only; the screen source's readiness reports arrive there too.
#pragma once

#include "Velmora/control/CameraControlHandlers.h"
#include "Velmora/control/CaptureContext.h"
#include "Velmora/control/KeepAwake.h"
#include "Velmora/control/ScreenSourceContext.h"
#include "Velmora/control/TransportPresenceEmitter.h"
#include "base/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class ControlLease;
struct SRTConfig;
class UserDefaults;
enum class StreamingQualityPreset;
enum class StreamingVideoCodec;

class LiveStream {
public:
    /// What the stream needs of its owner: the app's surroundings, the session it streams for
    /// and the owner's mirror of the capture state.
    struct Host {
        Clock& clock;
        UserDefaults& defaults;
        /// The camera screen's handler slots (frame rate, capture profile, HDR support).
        const CameraControlHandlers& handlers;
        std::shared_ptr<CaptureContext> capture;
        /// The screen as source (may be null: the camera only).
        std::shared_ptr<ScreenSourceContext> screen;
        /// Held while streaming (may be null).
        std::shared_ptr<KeepAwake> keepAwake;
        /// The screen's stored HDR mode is PQ (none: the stored "velmora.screenHDR" says).
        std::function<bool()> screenHDRIsPQ;
        /// Asks whether the machine encodes HEVC in hardware; the answer comes on the main
        /// thread, at once when it is known (none: H.264 by default).
        std::function<void(std::function<void(bool)>)> hardwareEncodesHEVC;
        /// Stops the LAN output when the stream stops (may be empty).
        std::function<void()> stopLANOutput;
        /// Adjusts each new stream's configuration (may be empty).
        std::function<void(SRTConfig&)> adjustStreamConfig;
        /// The transport presence's key and link.
        std::string transportPresenceKey;
        TransportPresenceLinkFactory makeTransportPresenceLink;
        /// The session: its room, the camera's client id, its stream id and control lease.
        const std::string& roomName;
        const std::string& clientId;
        const std::optional<std::string>& redeemedStreamId;
        const ControlLease& lease;
        /// The owner's mirror of the capture state.
        std::function<bool()> isCaptureReady;
        std::function<bool()> isStreaming;
        std::function<bool()> isRecording;
        /// Attaches the capture coordinator to the camera screen's session.
        std::function<void()> syncCaptureContext;
        /// Mirrors the coordinator's current state into the owner and republishes.
        std::function<void()> applyCaptureState;
        std::function<void(bool force)> publishCameraState;
    };

    /// The stored HDR format ("hdrFormat"); only shown and published.
    enum class HDRFormat { hlg, pq, log };

    static constexpr const char* streamQualityKey = "kivo_camera_stream_quality_v3";
    static constexpr const char* streamCodecKey = "kivo_camera_stream_codec";

    /// Reads the stored preset, codec and HDR format.
    explicit LiveStream(Host host);
    /// Lets the computer sleep if the stream still holds it awake.
    ~LiveStream();
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    /// Starts streaming at the stored preset; returns before the contribution has started.
    /// Its outcome comes on the main thread: a failure leaves `startError()` set, a success
    /// calls `onStarted`; either mirrors the capture state and republishes, unless it came
    /// before start() returned (the caller does that). Nothing while a start is under way.
    void start(std::function<void()> onStarted = {});
    /// A start waits for its outcome.
    bool isStarting() const { return starting_; }
    /// Stops the stream (and the LAN output with it) when one runs.
    void stop();
    /// Changes and stores the preset; live while streaming. Locked while recording.
    void setQuality(StreamingQualityPreset quality);
    /// Switches HDR transport off (switching it on comes from the screen capture's report).
    void setHLGEnabled(bool enabled);
    /// Switches the source between the camera (false) and the screen (true); not while live.
    void setScreenSource(bool enabled);
    /// Holds the computer awake exactly while streaming.
    void updateKeepAwake();
    /// Announces the transport as it now is to the tenant's transport presence.
    void announceTransport();
    /// Leaves the tenant's transport presence.
    void leaveTransport() { transportPresence_.leave(); }

    /// "kivo_camera_stream_codec": "h264" and "hevc" as stored; none for anything else: then
    /// HEVC where the machine encodes it in hardware, H.264 otherwise (libx265 cannot keep
    /// 1080p30 in real time on a few cores, libx264 can). HDR transport takes HEVC whatever
    /// this says.
    static std::optional<StreamingVideoCodec> loadVideoCodec(const UserDefaults& defaults);

    /// "hdrFormat": "hlg" and "log" give hlg; "pq", none or anything else pq.
    static HDRFormat loadHDRFormat(const UserDefaults& defaults);
    /// HDR transport from the screen with its stored HDR mode PQ.
    bool usesScreenPQ() const;
    /// The stream's path on the media server, percent-encoded; empty when there is none.
    std::string path() const;
    /// The playback address of the stream; empty when there is no stream path.
    std::string whepURL() const;

    bool isScreenSource() const { return isScreenSource_; }
    bool isHLGEnabled() const { return isHLGEnabled_; }
    HDRFormat hdrFormat() const { return hdrFormat_; }
    StreamingQualityPreset quality() const { return quality_; }
    /// The stored codec, else the machine's default once known (H.264 until then).
    StreamingVideoCodec videoCodec() const;
    const std::optional<std::string>& startError() const { return startError_; }
    const std::optional<std::string>& hdrAvailabilityNotice() const { return hdrAvailabilityNotice_; }
    /// The running stream's configuration; null when stopped.
    const SRTConfig* config() const { return config_.get(); }
    const TransportPresenceEmitter& transportPresence() const { return transportPresence_; }

private:
    void applyLiveQuality(StreamingQualityPreset quality);
    int frameRateFor(StreamingQualityPreset quality) const;

    Host host_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    HDRFormat hdrFormat_;
    StreamingQualityPreset quality_;
    /// The stored codec; none: the machine's default.
    std::optional<StreamingVideoCodec> videoCodec_;
    /// The machine's answer about hardware HEVC, once it came.
    std::optional<bool> hardwareEncodesHEVC_;
    bool isScreenSource_ = false;
    bool isHLGEnabled_ = false;
    bool isHoldingAwake_ = false;
    bool starting_ = false;
    std::uint64_t startRun_ = 0; // counts the starts; a stop makes a waiting one's report stale
    std::optional<std::string> startError_;
    std::optional<std::string> hdrAvailabilityNotice_;
    std::unique_ptr<SRTConfig> config_;
    TransportPresenceEmitter transportPresence_;
};

} // namespace velmora
