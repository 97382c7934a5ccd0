/*
 * Keeps a set for lookup and a queue for age, changed together so both hold the same ids.
 */
#include "Velmora/ui/viewer/RecentIds.h"

namespace velmora {

bool RecentIds::insert(const std::string& id)
{
    if (!ids_.insert(id).second) return false;
    order_.push_back(id);
    // With capacity 2, inserting a, b, c drops a.
    while (order_.size() > capacity_) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

void RecentIds::clear()
{
    order_.clear();
    ids_.clear();
}

} // namespace velmora
