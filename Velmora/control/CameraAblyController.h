// The camera's one session on the realtime messaging service: its client and its channel
// "kivo:camera:" + room, where it is present as the camera, keeps the roster of viewers,
// hands the control lease to one operator at a time, obeys the holder's stream commands,
// answers status requests, and publishes its state and control state.
//
// The app creates one and keeps it; screens read its state. This first form covers the
// session, the lease, the command gate, the stream start and stop, and state publishing; the
// camera screen's handler set, recording, shared sessions, the studio and watch channels and
// keep-awake come with their own pieces.
//
// Threads: main thread only. The messaging client's callbacks arrive on the main queue; each
// checks that the controller and the client or channel it belongs to are still current. The
// lease check and the publish debounce are Timers on the main queue.
#pragma once

#include "Velmora/control/CameraSharingState.h"
#include "Velmora/control/CameraStatePublisher.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/control/ControlLease.h"
#include "Velmora/control/LiveContribution.h"
#include "Velmora/control/ViewerPresenceRoster.h"
#include "base/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

namespace ably {
class Realtime;
class Channel;
struct ClientOptions;
struct Message;
struct PresenceMessage;
} // namespace ably

struct SRTConfig;

class CameraAblyController {
public:
    struct Dependencies {
        Clock* clock = &Clock::system();
        /// Runs work on the main thread (the main queue's poster in the app).
        Timer::Executor mainExecutor;
        /// The live stream's pipeline; required.
        std::shared_ptr<LiveContribution> contribution;
        /// Adjusts the client's options (tests point it at a local server).
        std::function<void(ably::ClientOptions&)> adjustClientOptions;
    };

    explicit CameraAblyController(Dependencies dependencies);
    ~CameraAblyController();
    CameraAblyController(const CameraAblyController&) = delete;
    CameraAblyController& operator=(const CameraAblyController&) = delete;

    /// Joins the room (disconnecting first); an empty room does nothing.
    void connect(const std::string& room);
    /// Leaves presence, ends control and the stream, and closes the client.
    void disconnect();

    // The camera screen's controls.
    void approveControllerRequest() { lease_.approve(); }
    void denyControllerRequest() { lease_.deny(); }
    void endControl(const std::string& reason) { lease_.endControl(reason); }
    /// The local start/stop control: ends any operator lease.
    void toggleStreaming();
    /// Called when the camera screen's handlers are installed or removed; status requests are
    /// answered only while they are.
    void setHandlersInstalled(bool installed) { handlersInstalled_ = installed; }
    /// The camera screen's state (31 keys), or null without one.
    std::function<nlohmann::json()> getState;
    /// Each chat line of a viewer.
    std::function<void(const CameraViewerMessage&)> onViewerMessage;
    /// "<name> joined" and "<name> left".
    std::function<void(const std::string&)> onViewerPresenceNotice;

    void setRedeemedStreamId(std::optional<std::string> id) { redeemedStreamId_ = std::move(id); }
    void setSharingState(std::optional<CameraSharingState> state) { sharingState_ = state; }

    /// Mirrors the pipeline's streaming flag into the published state.
    void applyCaptureState();
    void publishCameraState(bool force) { statePublisher_.publish(force); }
    void schedulePublish() { statePublisher_.schedule(); }

    bool isConnected() const { return isConnected_; }
    bool hasAttachedChannel() const { return hasAttachedChannel_; }
    bool isStreaming() const { return isStreaming_; }
    bool streamStartedRemotely() const { return streamStartedRemotely_; }
    const std::optional<std::string>& streamStartError() const { return streamStartError_; }
    int viewerCount() const { return viewerCount_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& roomName() const { return roomName_; }
    const ControlLease& lease() const { return lease_; }
    /// The running stream's configuration; null when stopped.
    const SRTConfig* liveConfig() const { return liveConfig_.get(); }
    /// The stream's path on the media server, percent-encoded; empty when there is none.
    std::string streamPath() const;

private:
    void handleConnectionState(int state);
    void handleChannelAttached();
    void handleChannelMessage(const ably::Message& message);
    void handleStreamCommand(const ably::Message& message);
    void refreshPresence();
    void startStream();
    void stopLiveStream();
    void publishControlState();
    void publishAuthResult(bool approved, const PendingControllerAuthRequest& request);
    void publishConnected();
    std::pair<nlohmann::json, std::string> buildState();
    std::int64_t nowMillis() const;

    Dependencies deps_;
    Clock& clock_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<ably::Realtime> client_;
    std::shared_ptr<ably::Channel> channel_;
    std::string clientId_;
    std::string roomName_;
    bool isConnected_ = false;
    bool hasAttachedChannel_ = false;
    bool handlersInstalled_ = false;
    bool isStreaming_ = false;
    bool streamStartedRemotely_ = false;
    std::optional<std::string> streamStartError_;
    std::optional<std::string> redeemedStreamId_;
    std::optional<CameraSharingState> sharingState_;
    std::unique_ptr<SRTConfig> liveConfig_;
    ViewerPresenceRoster viewerPresence_;
    int viewerCount_ = 0;
    std::uint64_t presenceRevision_ = 0;
    ControlLease lease_;
    CameraStatePublisher statePublisher_;
};

} // namespace velmora
