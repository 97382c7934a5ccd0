// In-process notifications by name, carrying the object they are about: the stand-in for
// the platform's default notification center. Observers run on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmora {

class NotificationCenter {
public:
    using Observer = std::function<void(const void* object)>;
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    Token addObserver(std::string name, Observer observer);
    /// After this returns the observer is not called again (unless it is running right now
    /// on another thread).
    void removeObserver(Token token);
    void post(const std::string& name, const void* object);

private:
    // Guards observers_ and next_.
    std::mutex mutex_;
    std::map<Token, std::pair<std::string, Observer>> observers_;
    Token next_ = 1;
};

} // namespace velmora
