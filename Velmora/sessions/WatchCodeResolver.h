// Finds the camera behind a six-digit watch code: joins the code's watch channel on the
// messaging service with a client of its own, looks at the members present and every later
// presence event, and reports the first streaming camera with the path to read it from the
// media server. When that camera's presence goes away it reports it offline and waits again.
// No time limit: it watches until stop() or its destruction (which closes the client).
//
// Threads: main thread only; the messaging client delivers its callbacks there.
#pragma once
#include "Velmora/platform/ably/ClientOptions.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ably {
class Realtime;
class Channel;
struct PresenceMessage;
} // namespace velmora::ably

namespace velmora {

class WatchCodeResolver {
public:
    struct Resolution {
        std::string code;
        std::string room;
        /// The path the camera publishes: its presence's "streamPath" when that is a valid
        /// path, else "kivo-camera/" + room + "/live" (cameras that do not announce it).
        std::string playPath;
        std::optional<std::string> deviceLabel;
        std::optional<std::string> orientation;
        bool operator==(const Resolution&) const = default;
    };

    /// `makeOptions` gives the client options for a client id (the app's key and endpoint
    /// by default).
    explicit WatchCodeResolver(std::function<ably::ClientOptions(const std::string& clientId)> makeOptions = {});
    ~WatchCodeResolver();
    WatchCodeResolver(const WatchCodeResolver&) = delete;
    WatchCodeResolver& operator=(const WatchCodeResolver&) = delete;

    /// Six user-perceived characters, each numeric in the Unicode sense, once white space
    /// and line breaks are trimmed.
    static bool isWatchCode(std::string_view text);

    /// Starts watching `code` (ends an earlier watch); a text that is not a watch code is ignored.
    void start(const std::string& code);
    /// Ends watching: unsubscribes, detaches, closes the client. Safe when idle.
    void stop();

    bool isWaiting() const { return isWaiting_; }
    bool isConnected() const { return isConnected_; }
    const std::string& code() const { return code_; }
    const std::string& clientId() const { return clientId_; }

    std::function<void(const Resolution&)> onResolved;
    std::function<void()> onOffline;
    /// After each change of isWaiting or isConnected.
    std::function<void()> onChange;

    /// The resolution a member's presence data gives; none when it is not a streaming camera
    /// with a usable room.
    static std::optional<Resolution> resolutionFor(const std::string& code, const nlohmann::json& data);

private:
    void handle(const ably::PresenceMessage& message);
    void resolveWith(const ably::PresenceMessage& member);
    void setFlags(bool waiting, bool connected);

    std::function<ably::ClientOptions(const std::string&)> makeOptions_;
    std::unique_ptr<ably::Realtime> client_;
    std::shared_ptr<ably::Channel> channel_;
    std::shared_ptr<int> generation_; // callbacks of an earlier start find theirs expired
    std::string clientId_;
    std::string code_;
    bool isWaiting_ = false;
    bool isConnected_ = false;
    bool hasResolved_ = false;
    std::string resolvedMember_; // the member key of the resolved camera
};

} // namespace velmora
