#include "Velmora/capture/DeviceHotPlugNotifier.h"

#include "base/MainQueue.h"

#include <vector>

namespace velmora {

DeviceHotPlugNotifier::Subscription::Subscription(std::weak_ptr<DeviceHotPlugNotifier> notifier, std::uint64_t id)
    : notifier_(std::move(notifier)), id_(id)
{
}

DeviceHotPlugNotifier::Subscription::Subscription(Subscription&& other) noexcept
    : notifier_(std::move(other.notifier_)), id_(other.id_)
{
    other.id_ = 0;
}

DeviceHotPlugNotifier::Subscription& DeviceHotPlugNotifier::Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        reset();
        notifier_ = std::move(other.notifier_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void DeviceHotPlugNotifier::Subscription::reset()
{
    if (auto notifier = notifier_.lock(); notifier && id_) notifier->unsubscribe(id_);
    notifier_.reset();
    id_ = 0;
}

std::shared_ptr<DeviceHotPlugNotifier> DeviceHotPlugNotifier::create(CaptureDeviceProvider& provider)
{
    std::shared_ptr<DeviceHotPlugNotifier> notifier(new DeviceHotPlugNotifier());
    std::weak_ptr<DeviceHotPlugNotifier> weak = notifier;
    // The provider's thread only posts; a report that arrives after the notifier died is dropped.
    provider.setDevicesChangedHandler([weak](CaptureMediaType mediaType) {
        MainQueue::post([weak, mediaType] {
            if (auto self = weak.lock()) self->notify(mediaType);
        });
    });
    return notifier;
}

DeviceHotPlugNotifier::Subscription DeviceHotPlugNotifier::subscribe(Listener listener)
{
    const std::uint64_t id = nextID_++;
    listeners_.emplace(id, std::move(listener));
    return Subscription(weak_from_this(), id);
}

void DeviceHotPlugNotifier::unsubscribe(std::uint64_t id) { listeners_.erase(id); }

void DeviceHotPlugNotifier::notify(CaptureMediaType mediaType)
{
    // A listener may end its own or another subscription: each one still subscribed when its
    // turn comes is called, and only those.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, listener] : listeners_) ids.push_back(id);
    for (std::uint64_t id : ids) {
        auto it = listeners_.find(id);
        if (it == listeners_.end()) continue;
        Listener listener = it->second; // a copy: the listener may unsubscribe itself
        listener(mediaType);
    }
}

} // namespace velmora
