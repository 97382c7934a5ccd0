// Waits for a condition with a deadline, for tests that watch another thread's work.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::test {

/// Checks `condition` until it holds or `deadline` has passed; returns its last answer.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace velmora::test
