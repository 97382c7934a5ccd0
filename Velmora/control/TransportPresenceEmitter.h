// Announces the camera's transport on its tenant's channel ("kivo-transport/" + tenant) as a
// presence member: what it sends, where it can be watched, whether it is live or recording,
// and which control session it belongs to. It speaks only when the app has the transport
// presence key (AblyConfiguration::apiKey()), with a messaging client of its own.
//
// A failed enter or update leaves the announcement owed: the emitter counts as not entered (or
// not up to date) and tries again on the next update, when its connection comes back, and
// after a back-off that doubles from one second up to thirty while the service refuses it. A
// connection that comes back without resuming has lost the presence on the service: the link
// enters it again with what was last announced, and the emitter sends only what is owed.
//
// Owned by the camera's LiveStream, which calls update() each time the controller applies the
// capture state and leave() when the controller disconnects. Threads: main thread only;
// results arrive there too.
#pragma once

#include "Velmora/control/TransportPresenceLink.h"
#include "base/Clock.h"
#include "base/Timer.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class TransportPresenceEmitter {
public:
    struct Update {
        std::optional<std::string> transportPath;
        bool streaming = false;
        bool recording = false;
        std::string displayName;
        std::optional<std::string> playbackURL;
        std::string controlRoom;
        std::string controlSessionID;
        std::string controlClientID;
    };

    /// `key` is the transport presence key (empty: silent for good); `makeLink` the client.
    TransportPresenceEmitter(std::string key, TransportPresenceLinkFactory makeLink, Clock& clock = Clock::system());
    ~TransportPresenceEmitter();
    TransportPresenceEmitter(const TransportPresenceEmitter&) = delete;
    TransportPresenceEmitter& operator=(const TransportPresenceEmitter&) = delete;

    void update(const Update& update);
    void leave();

    /// The first non-empty "/"-separated piece of a path.
    static std::optional<std::string> tenant(const std::string& path);

    bool isEntered() const { return entered_; }
    bool hasClient() const { return link_ != nullptr; }
    const std::string& clientId() const { return clientId_; }

private:
    void connect(const std::string& tenant);
    void send();
    void retryLater();

    std::string key_;
    TransportPresenceLinkFactory makeLink_;
    Clock& clock_;
    std::unique_ptr<TransportPresenceLink> link_;
    std::string clientId_;
    std::optional<std::string> activeSlug_;
    /// Presence was entered successfully on the current link.
    bool entered_ = false;
    /// What the service holds (state and control identity), once confirmed.
    std::optional<std::string> confirmedState_;
    std::string confirmedIdentity_;
    /// A call is out; its answer decides what is owed.
    bool inFlight_ = false;
    /// The latest announcement wanted: its data, state and identity.
    nlohmann::json wantedData_;
    std::string wantedState_;
    std::string wantedIdentity_;
    std::string wantedPath_;
    /// The next try of what the service refused, and the wait before the one after it.
    std::unique_ptr<Timer> retry_;
    Clock::Duration retryDelay_ = firstRetry;
    static constexpr Clock::Duration firstRetry = std::chrono::seconds(1);
    static constexpr Clock::Duration longestRetry = std::chrono::seconds(30);
    /// Ties answers to the link they were asked on.
    std::uint64_t generation_ = 0;
};

} // namespace velmora
