/*
 * Claims and returns slots through one atomic counter; each successful tryAcquire() must be paired
 * with exactly one release().
 */
#include "Velmora/platform/BoundedSlots.h"

#include "base/Format.h"

#include <chrono>

namespace velmora {

BoundedSlots::BoundedSlots(std::string tag, int capacity) : tag_(std::move(tag)), capacity_(capacity < 1 ? 1 : capacity)
{
}

bool BoundedSlots::tryAcquire()
{
    int current = inFlight_.load();
    while (current < capacity_) {
        // A failed exchange reloads current, so capacity is tested again on the fresh count and
        // inFlight_ cannot pass capacity_.
        if (inFlight_.compare_exchange_weak(current, current + 1)) return true;
    }
    dropped_.fetch_add(1);
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (auto n = dropLog_.tick(std::chrono::duration_cast<std::chrono::nanoseconds>(now))) {
        log::line(strprintf("[%s] consumer is too slow, discarded %llu buffers", tag_.c_str(),
                            static_cast<unsigned long long>(n)));
    }
    return false;
}

void BoundedSlots::release() { inFlight_.fetch_sub(1); }

} // namespace velmora
