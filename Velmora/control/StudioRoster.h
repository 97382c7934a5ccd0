// The camera's entry in its studio's roster, on the studio channel "kivo:studio:" + studio:
// "studio:cameraState" (the camera state with the camera's identity) and
// "studio:cameraConnected" on every roster request of another client and every 4 s while
// the channel is attached, and viewers' chat lines passed on as "studio:viewerMessage".
// A room without a child camera ("lobby") sends nothing here.
//
// Owned by CameraAblyController, which feeds it the studio channel's events and messages.
// Threads: main thread only; the heartbeat is a Timer through the main executor.
#pragma once

#include "base/Clock.h"
#include "base/Timer.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

namespace ably {
struct Message;
}

/// A room split at "/": the studio is the first piece, the child camera the rest.
struct RoomParts {
    std::string studioName;
    std::optional<std::string> childCameraName;
    bool operator==(const RoomParts&) const = default;
};
/// Trimmed, split at "/" with empty pieces dropped: "acme/a/b" is studio acme, child "a/b".
RoomParts parseRoom(const std::string& room);
/// The last non-empty "/"-separated piece of the stream id ("kivo-camera/acme/cam-a/live"
/// gives "live").
std::optional<std::string> studioSlot(const std::optional<std::string>& redeemedStreamId);

class StudioRoster {
public:
    struct Hooks {
        /// The camera state dictionary (as "camera:state" carries it).
        std::function<nlohmann::json()> stateDictionary;
        /// Publishes on the studio channel.
        std::function<void(const std::string& name, const nlohmann::json& data)> publish;
        /// Brings the capture state up to date before a roster answer.
        std::function<void()> syncCaptureContext;
        /// The shared session's stream id, when there is one.
        std::function<std::optional<std::string>()> redeemedStreamId;
        /// Wall time in milliseconds since 1970.
        std::function<std::int64_t()> nowMillis;
    };

    static constexpr Clock::Duration heartbeatInterval = std::chrono::seconds(4);

    StudioRoster(Clock& clock, Timer::Executor executor, Hooks hooks);

    /// A new room (on connect); an empty room clears it.
    void setRoom(const std::string& room, const std::string& deviceLabel);
    const RoomParts& parts() const { return parts_; }
    /// The studio channel's name, none when the room has no child camera.
    std::optional<std::string> channelName() const;

    /// The studio channel attached: heartbeat, capture sync and an announcement.
    void channelAttached();
    /// The connection came back while the channel counts as attached: heartbeat again.
    void connectionRestored();
    /// The connection or the channel went away: no more publishing until it attaches again.
    void channelLost();
    /// A message on the studio channel; answers another client's "studio:requestRoster".
    void handleMessage(const ably::Message& message, const std::string& ownClientId);

    /// "studio:cameraState" with `state` (the current one when none), then, when
    /// `announce`, "studio:cameraConnected".
    void publishCameraState(std::optional<nlohmann::json> state, bool announce);
    void publishConnected();
    /// A viewer's chat line as the studio sees it.
    void publishViewerMessage(const nlohmann::json& data);

    bool isAttached() const { return attached_; }
    bool heartbeatRunning() const { return heartbeat_ != nullptr; }

private:
    bool canPublish() const;
    nlohmann::json identity() const;
    void startHeartbeat();

    Clock& clock_;
    Timer::Executor executor_;
    Hooks hooks_;
    std::string room_;
    std::string deviceLabel_;
    RoomParts parts_;
    bool attached_ = false;
    std::unique_ptr<Timer> heartbeat_;
};

} // namespace velmora
