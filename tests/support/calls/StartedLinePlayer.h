// Starts a line's player for a test that needs it running before it goes on: the player opens
// its output on its own queue and answers on the main queue, which this runs (the pump) until
// the answer comes.
#pragma once

#include "Velmora/calls/ReturnAudioReceiver.h"
#include "base/MainQueue.h"

#include <chrono>
#include <optional>

namespace velmora::test {

/// The player's start outcome; an error of its own when none came within `deadline`.
inline Result<void> startAndWait(VoiceLinePlayer& player, std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    auto answer = std::make_shared<std::optional<Result<void>>>();
    player.start([answer](Result<void> started) { *answer = std::move(started); });
    if (!MainQueue::runUntil([&] { return answer->has_value(); }, deadline))
        return Error{"test", 0, "the player's start never answered"};
    return **answer;
}

} // namespace velmora::test
