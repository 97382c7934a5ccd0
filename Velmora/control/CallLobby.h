// The two-way call's lobby on the camera channel: while a shared session's channel is
// attached, the app's call is open there as the host, on a messaging connection of its own,
// for the call's presence would otherwise replace the camera's own presence, which viewers
// find the camera by. The call's leave() closes that connection, whoever calls it. Anyone with
// the messaging key can claim to host a call, so the camera vouches for its lobby: the owner
// is told each connection id the lobby's connection gets and names it in the camera's own
// presence, which only the camera's connection can change.
//
// Owned by CameraAblyController, which opens the lobby when its channel attaches or the camera
// screen comes back, and closes it with the session.
//
// Threads: main thread only; the connection is dropped through the main executor once the
// call chain that closed it has returned.
#pragma once

#include "base/Clock.h"
#include "base/Timer.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class TwoWayCamera;

namespace ably {
class Realtime;
class Channel;
struct ClientOptions;
} // namespace ably

class CallLobby {
public:
    /// What the lobby opens with: the session's room and camera client, the share's code and
    /// the camera's own switches.
    struct Opening {
        std::string room;
        std::string cameraClientId;
        std::string hostCode;
        bool cameraOn = true;
        bool microphoneMuted = false;
    };

    /// `call` may be null (no calls: the lobby never opens); `adjustClientOptions` may be empty;
    /// `onConnection` gets the lobby connection's id each time it connects, and "" once closed.
    CallLobby(Clock& clock, Timer::Executor mainExecutor, std::shared_ptr<TwoWayCamera> call,
              std::function<void(ably::ClientOptions&)> adjustClientOptions,
              std::function<void(const std::string& connectionId)> onConnection = {});
    ~CallLobby();
    CallLobby(const CallLobby&) = delete;
    CallLobby& operator=(const CallLobby&) = delete;

    /// Opens the lobby unless there is no call, the call is in a lobby already or this one is open.
    void open(const Opening& opening);
    /// Leaves the lobby this object opened (none: nothing happens).
    void close();

    /// The lobby's own messaging client id; empty while the lobby is closed.
    const std::string& clientId() const { return clientId_; }

private:
    Clock& clock_;
    Timer::Executor mainExecutor_;
    std::shared_ptr<TwoWayCamera> call_;
    std::function<void(ably::ClientOptions&)> adjustClientOptions_;
    std::function<void(const std::string&)> onConnection_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<ably::Realtime> client_;
    std::shared_ptr<ably::Channel> channel_;
    std::string clientId_;
};

} // namespace velmora
