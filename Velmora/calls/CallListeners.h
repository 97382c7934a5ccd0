// The listeners of one event of a call (the call's camera switched, the call ended, ...). A
// call has several owners at once: the app's media for the call, the screen that shows it, a
// camera screen made meanwhile. Each subscribes for itself and hears every event; its
// subscription ends when its CallSubscription goes (or is reset), so no owner can replace or
// clear what another installed.
//
// Threads: main thread only, like the call. A listener may subscribe or unsubscribe (itself or
// another) while it is called: one unsubscribed meanwhile is not called any more, one
// subscribed meanwhile hears the next event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora {

/// One listener's place in a CallListeners; destroying or resetting it unsubscribes. It may
/// outlive the list it belongs to.
class CallSubscription {
public:
    CallSubscription() = default;
    explicit CallSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    CallSubscription(CallSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    CallSubscription& operator=(CallSubscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    CallSubscription(const CallSubscription&) = delete;
    CallSubscription& operator=(const CallSubscription&) = delete;
    ~CallSubscription() { reset(); }

    void reset()
    {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    explicit operator bool() const { return cancel_ != nullptr; }

private:
    std::function<void()> cancel_;
};

template <class... Args>
class CallListeners {
public:
    using Listener = std::function<void(Args...)>;

    CallListeners() = default;
    CallListeners(const CallListeners&) = delete;
    CallListeners& operator=(const CallListeners&) = delete;

    /// Adds `listener` after the others; it hears events until the subscription goes.
    [[nodiscard]] CallSubscription subscribe(Listener listener)
    {
        const std::uint64_t id = ++entries_->next;
        entries_->list.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
        std::weak_ptr<Entries> weak = entries_;
        return CallSubscription([weak, id] {
            if (auto entries = weak.lock()) {
                auto& list = entries->list;
                list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& e) { return e.first == id; }),
                           list.end());
            }
        });
    }

    /// Calls every listener, in the order they subscribed.
    void operator()(Args... args) const
    {
        // Through a copy: a listener may change the list while it runs.
        const auto snapshot = entries_->list;
        for (const auto& [id, listener] : snapshot) {
            if (!subscribed(id)) continue;
            (*listener)(args...);
        }
    }

    bool empty() const { return entries_->list.empty(); }
    std::size_t size() const { return entries_->list.size(); }

private:
    struct Entries {
        std::uint64_t next = 0;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> list;
    };
    bool subscribed(std::uint64_t id) const
    {
        const auto& list = entries_->list;
        return std::any_of(list.begin(), list.end(), [id](const auto& e) { return e.first == id; });
    }

    std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};

} // namespace velmora
