#include "base/Clock.h"

namespace velmora {

void Clock::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline)
{
    // Such a clock moves without notifying anyone: look again after a short real wait.
    if (now() >= deadline) return;
    wake.wait_for(lock, std::chrono::milliseconds(1));
}

} // namespace velmora
