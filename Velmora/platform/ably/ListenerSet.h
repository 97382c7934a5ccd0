// Registered callbacks of one kind of event, each optionally filtered by a key (a message
// name, a presence action, a channel state).
//
// Events are delivered through the main queue, never from inside the client's own code, so a
// callback may freely call back into the client (unsubscribe, close, destroy it). A callback
// removed before its queued event runs does not receive it, and once the set is cleared or
// destroyed nothing more is delivered. Main thread only.
#pragma once

#include "base/MainQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velmora::ably {

/// Identifies one registration, for removing it.
using ListenerId = std::uint64_t;

/// A new id, unique in the process.
ListenerId nextListenerId();

template <class Event, class Key>
class ListenerSet {
public:
    using Callback = std::function<void(const Event&)>;

    ListenerId add(std::optional<Key> filter, Callback callback)
    {
        const ListenerId id = nextListenerId();
        (*entries_)[id] = Entry{std::move(filter), std::move(callback)};
        return id;
    }
    void remove(ListenerId id) { entries_->erase(id); }
    void clear() { entries_->clear(); }
    bool empty() const { return entries_->empty(); }

    /// Queues `event` for every callback without a filter or whose filter equals `key`.
    void notify(const Event& event, const std::optional<Key>& key = std::nullopt)
    {
        for (const auto& [id, entry] : *entries_) {
            if (entry.filter && (!key || *entry.filter != *key)) continue;
            MainQueue::post([weak = std::weak_ptr<Entries>(entries_), id = id, event] {
                auto entries = weak.lock();
                if (!entries) return;
                auto it = entries->find(id);
                if (it == entries->end()) return;
                Callback callback = it->second.callback; // a copy: the callback may remove itself
                callback(event);
            });
        }
    }

private:
    struct Entry {
        std::optional<Key> filter;
        Callback callback;
    };
    using Entries = std::map<ListenerId, Entry>;
    std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};

} // namespace velmora::ably
