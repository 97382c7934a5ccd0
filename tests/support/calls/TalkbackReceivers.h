// Helpers for tests and benchmarks that run talkback receivers: starting one and waiting for
// its outcome (which arrives on the main queue, so the main thread must run the pump), and
// waiting for the receivers a test made to have ended.
#pragma once

#include "Velmora/calls/TalkbackReceiver.h"
#include "base/MainQueue.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::test {

inline Result<void> startAndWait(TalkbackReceiver& receiver,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    std::optional<Result<void>> outcome;
    receiver.start([&outcome](Result<void> result) { outcome = std::move(result); });
    if (!MainQueue::runUntil([&] { return outcome.has_value(); }, deadline))
        return Error{"Talkback", -1, "The receiver did not report its start in time."};
    return *outcome;
}

/// A receiver's stop() returns before its queue has stopped the reader and the output; a test
/// process must not exit under a receiver still stopping (the SRT library's globals go then).
/// track() each receiver made; ended() waits until all of them are gone.
class TalkbackReceiverTracker {
public:
    std::shared_ptr<TalkbackReceiver> track(std::shared_ptr<TalkbackReceiver> receiver)
    {
        std::lock_guard lock(mutex_);
        made_.push_back(receiver);
        return receiver;
    }
    bool ended(std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        return waitUntil([this] {
            MainQueue::drain(); // a start's report holds its receiver for a moment
            std::lock_guard lock(mutex_);
            return std::all_of(made_.begin(), made_.end(), [](const auto& weak) { return weak.expired(); });
        }, deadline);
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<TalkbackReceiver>> made_;
};

} // namespace velmora::test
