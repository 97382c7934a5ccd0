/*
 * Watches the network for announced feeds and keeps the current list. startBrowsing gets a watcher
 * from the factory; its result sets are posted to the main queue and end in handleResults, which
 * rebuilds the list and reports it. The watcher handle doubles as the browsing flag: result sets
 * that reach the main queue while it is null are dropped.
 */
#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"

#include "base/Log.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <set>

namespace velmora {

VelmoraLANFeedDiscovery::VelmoraLANFeedDiscovery(WatcherFactory factory) : factory_(std::move(factory))
{
    if (!factory_) {
        factory_ = [](AvahiServiceWatcher::ResultsHandler onResults,
                      AvahiServiceWatcher::FailureHandler onFailure) -> Result<std::shared_ptr<void>> {
            auto watcher = AvahiServiceWatcher::start(serviceType, std::move(onResults), std::move(onFailure));
            if (!watcher) return watcher.error();
            // The typed shared_ptr made first fixes the deleter, so resetting the void handle
            // still destroys an AvahiServiceWatcher.
            return std::shared_ptr<void>(std::shared_ptr<AvahiServiceWatcher>(std::move(*watcher)));
        };
    }
}

VelmoraLANFeedDiscovery::~VelmoraLANFeedDiscovery()
{
    *alive_ = false;
    browser_.reset();
}

void VelmoraLANFeedDiscovery::startBrowsing()
{
    if (browser_) return;
    std::weak_ptr<bool> alive = alive_;
    auto onResults = [this, alive](std::vector<AnnouncedService> results) {
        MainQueue::post([this, alive, results = std::move(results)] {
            auto living = alive.lock();
            // The flag is tested first because the object may be gone by now, and browser_ is a
            // member of it.
            if (living && *living && browser_) handleResults(results);
        });
    };
    auto onFailure = [](std::string why) { log::line("[LANFeed] browser failed: " + why); };
    auto browser = factory_(std::move(onResults), std::move(onFailure));
    if (!browser) {
        log::line("[LANFeed] browser failed: " + browser.error().message);
        return;
    }
    browser_ = std::move(*browser);
    log::line("[LANFeed] browse started");
}

void VelmoraLANFeedDiscovery::stopBrowsing()
{
    if (browser_) {
        browser_.reset();
        log::line("[LANFeed] browse stopped");
    }
    // Listeners hear of the emptied list only if it held something.
    if (!discovered_.empty()) {
        discovered_.clear();
        if (onDiscoveredChange) onDiscoveredChange(discovered_);
    }
}

void VelmoraLANFeedDiscovery::stopAdvertising()
{
    if (advertised_) {
        advertised_.reset();
        log::line("[LANFeed] advertise stopped");
    }
}

void VelmoraLANFeedDiscovery::handleResults(const std::vector<AnnouncedService>& results)
{
    std::vector<LANFeed> feeds;
    std::set<std::string> taken;
    for (const auto& result : results) {
        auto feed = LANFeed::parse(result.name, result.txt);
        // The first announcement with a given id wins; later ones are skipped.
        if (!feed || !taken.insert(feed->id).second) continue;
        feeds.push_back(std::move(*feed));
    }
    std::stable_sort(feeds.begin(), feeds.end(), [](const LANFeed& a, const LANFeed& b) {
        // Session decides, then device: (B, 1), (A, 2), (A, 1) becomes (A, 1), (A, 2), (B, 1).
        return std::tie(a.session, a.device) < std::tie(b.session, b.device);
    });
    discovered_ = std::move(feeds);
    if (onDiscoveredChange) onDiscoveredChange(discovered_);
}

} // namespace velmora
