// Lists the feeds senders on the local network announce ("_velmora-av._udp" over DNS-SD,
// through Avahi): each well-formed announcement becomes a LANFeed, one per service name
// however many interfaces it is seen on, sorted by session and then device. Listing never
// connects anywhere; a feed is played only when the user picks it.
//
// Threads: the main thread. Result sets arrive on Avahi's thread and hop to the main queue.
#pragma once

#include "Velmora/avfeed/LANFeed.h"
#include "Velmora/platform/avahi/AvahiServiceWatcher.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

class VelmoraLANFeedDiscovery {
public:
    static constexpr const char* serviceType = "_velmora-av._udp";

    /// Starts watching; the handlers run on the watcher's thread.
    using WatcherFactory = std::function<Result<std::shared_ptr<void>>(AvahiServiceWatcher::ResultsHandler,
                                                                       AvahiServiceWatcher::FailureHandler)>;

    /// Watches through the Avahi daemon, or through `factory` (tests).
    explicit VelmoraLANFeedDiscovery(WatcherFactory factory = {});
    ~VelmoraLANFeedDiscovery();
    VelmoraLANFeedDiscovery(const VelmoraLANFeedDiscovery&) = delete;
    VelmoraLANFeedDiscovery& operator=(const VelmoraLANFeedDiscovery&) = delete;

    void startBrowsing();
    void stopBrowsing();
    /// Nothing in this app announces a feed yet: forgets the advertised feed, if any.
    void stopAdvertising();

    /// The whole sorted list after every result set, on the main thread.
    std::function<void(const std::vector<LANFeed>&)> onDiscoveredChange;

    const std::vector<LANFeed>& discovered() const { return discovered_; }
    const std::optional<LANFeed>& advertised() const { return advertised_; }
    bool isBrowsing() const { return browser_ != nullptr; }

    /// One result set from the watcher, on the main thread.
    void handleResults(const std::vector<AnnouncedService>& results);

private:
    WatcherFactory factory_;
    std::optional<LANFeed> advertised_;
    std::vector<LANFeed> discovered_;
    std::shared_ptr<void> browser_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
