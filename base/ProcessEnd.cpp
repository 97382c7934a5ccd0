/*
 * End functions collect in one registry until runAll() takes them out and runs them, last added
 * first. From then on add() stores nothing and runs the function at once on the calling thread,
 * outside the lock.
 */
#include "base/ProcessEnd.h"

#include "base/DispatchQueue.h"

#include <mutex>
#include <utility>

namespace velmora::processEnd {
namespace {

struct Registry {
    std::mutex mutex; // guards ends and begun
    std::vector<std::pair<std::string, std::function<void()>>> ends;
    bool begun = false;
};

// Never destroyed: workers may still be started (and so ended at once) from static destructors.
Registry& registry()
{
    static auto* registry = new Registry;
    return *registry;
}

} // namespace

void add(std::string name, std::function<void()> end)
{
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (!r.begun) {
            r.ends.emplace_back(std::move(name), std::move(end));
            return;
        }
    }
    end();
}

void add(DispatchQueue& queue)
{
    // The queue is held by reference and nothing here removes an entry singly, so it must live
    // until runAll() has finished it.
    add(queue.label(), [&queue] { queue.finish(); });
}

std::vector<std::string> runAll()
{
    Registry& r = registry();
    std::vector<std::string> ran;
    std::unique_lock lock(r.mutex);
    // Set under the lock, so a concurrent add() either lands in the list drained below or sees
    // begun.
    r.begun = true;
    while (!r.ends.empty()) {
        auto [name, end] = std::move(r.ends.back());
        r.ends.pop_back();
        // Unlocked while end() runs, so it may call back into this registry without deadlock.
        lock.unlock();
        end();
        ran.push_back(std::move(name));
        lock.lock();
    }
    return ran;
}

std::vector<std::string> registered()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& [name, end] : r.ends) names.push_back(name);
    return names;
}

bool begun()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.begun;
}

} // namespace velmora::processEnd
