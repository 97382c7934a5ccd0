// The upload state of one fragment uploader at one moment, reported after every event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct RecordingHealth {
    enum class Status { healthy, delivering, degraded };

    Status status = Status::healthy;
    /// Entries not yet confirmed (the end marker counts).
    int pending = 0;
    int confirmed = 0;
    /// Pending entries with at least one finished attempt.
    int retrying = 0;
    std::optional<double> oldestPendingSeconds;
    std::optional<std::string> lastError;
    bool allConfirmed = true;
    /// The owner declared that no more fragments come.
    bool emissionComplete = false;
    /// Part of the take was lost before it could be staged (a fragment, the sound, the end
    /// marker): the take must not be called finalised, whatever the counts say.
    bool incomplete = false;
    /// The take ended before its first picture fragment: nothing of it reached the studio or
    /// stays on disk, and no report follows. Not a take at all, so never sealed nor incomplete.
    bool endedEmpty = false;

    bool operator==(const RecordingHealth&) const = default;

    static RecordingHealth initial() { return {}; }
    static std::string_view rawValue(Status status);
    static std::optional<Status> statusFromRawValue(std::string_view raw);
};

} // namespace velmora
