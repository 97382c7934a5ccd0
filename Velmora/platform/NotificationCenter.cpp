/*
 * Keeps observers in a map keyed by rising tokens and calls those whose name matches on the
 * posting thread, in the order they were added.
 */
#include "Velmora/platform/NotificationCenter.h"

#include <vector>

namespace velmora {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static auto* center = new NotificationCenter(); // lives for the whole process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer)
{
    std::lock_guard lock(mutex_);
    Token token = next_++;
    observers_.emplace(token, std::make_pair(std::move(name), std::move(observer)));
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const void* object)
{
    // Copied under the lock and called after it is released, so an observer can post, add or
    // remove observers without deadlocking on mutex_.
    std::vector<Observer> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry.first == name) matching.push_back(entry.second);
        }
    }
    for (auto& observer : matching) observer(object);
}

} // namespace velmora
