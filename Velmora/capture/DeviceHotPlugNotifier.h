// Tells the screens that list cameras and microphones when one is plugged in or out, so an
// open settings sheet lists them again at once instead of looking every second or two. Fed by
// the device provider's reports (on the desktop, PipeWire's registry announcing source nodes
// as they appear and go); each report reaches every subscriber once.
//
// The program makes one over its provider and hands it to the screens; a provider tells only
// one notifier at a time (the last made over it).
//
// Threads: create(), subscribe(), notify() and the end of a subscription on the main thread,
// where subscribers are called. The provider reports from its own thread; each report is
// posted to the main queue.
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace velmora {

class DeviceHotPlugNotifier : public std::enable_shared_from_this<DeviceHotPlugNotifier> {
public:
    using Listener = std::function<void(CaptureMediaType)>;

    /// One subscriber's place; destroying or resetting it ends the subscription (its listener
    /// is not called again), also when the notifier is already gone.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class DeviceHotPlugNotifier;
        Subscription(std::weak_ptr<DeviceHotPlugNotifier> notifier, std::uint64_t id);

        std::weak_ptr<DeviceHotPlugNotifier> notifier_;
        std::uint64_t id_ = 0;
    };

    /// Starts listening to `provider`'s reports; they stop with the notifier.
    static std::shared_ptr<DeviceHotPlugNotifier> create(CaptureDeviceProvider& provider);
    DeviceHotPlugNotifier(const DeviceHotPlugNotifier&) = delete;
    DeviceHotPlugNotifier& operator=(const DeviceHotPlugNotifier&) = delete;

    /// `listener` is called once for each camera (video) or microphone (audio) plugged in or out.
    [[nodiscard]] Subscription subscribe(Listener listener);
    /// Tells every subscriber that a device of `mediaType` came or went: where the provider's
    /// reports arrive.
    void notify(CaptureMediaType mediaType);

private:
    DeviceHotPlugNotifier() = default;
    void unsubscribe(std::uint64_t id);

    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextID_ = 1;
};

} // namespace velmora
