// The ids of the most recent chat lines, for de-duplication: a line is delivered once even
// when the service echoes it or it arrives on two channels. Only recent ids matter (echoes
// and copies arrive within moments), so the set keeps the newest `capacity` ids and forgets
// the oldest, however long a viewing lasts.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace velmora {

class RecentIds {
public:
    explicit RecentIds(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    bool contains(const std::string& id) const { return ids_.count(id) != 0; }
    /// Records `id`; false when it was already there. The oldest id goes when full.
    bool insert(const std::string& id);
    void clear();
    std::size_t size() const { return ids_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::deque<std::string> order_; // oldest first
    std::unordered_set<std::string> ids_;
};

} // namespace velmora
