// The list of a studio session's recordings for a screen: one RecordingSummary per
// participant, made from the fragment list of StudioRecordingAPIClient, with a loading flag and
// an error text. Main thread; onChange runs after every change of the published values.
#pragma once

#include "VelmoraRecording/StudioRecordingAPIClient.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct RecordingSummary {
    std::string participantId;
    std::string displayName;
    std::optional<std::chrono::system_clock::time_point> startedAt;
    std::optional<double> durationSeconds;
    std::optional<int> chunkCount;
    bool sealed = false;
    const std::string& id() const { return participantId; }
    bool operator==(const RecordingSummary&) const = default;
};

class RecordingsStore {
public:
    RecordingsStore(std::string baseURL, WebSession& session);

    const std::vector<RecordingSummary>& recordings() const { return recordings_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    std::function<void()> onChange;

    /// Loads the session's recordings; a failure keeps the list and sets the error text.
    void load(const std::string& slug);
    /// Deletes one participant's recording, then drops it from the list.
    void remove(const std::string& slug, const std::string& participantId);

    /// The summaries a fragment list describes: {"fragments": [{"participantId", "name", ...}]},
    /// grouped by participant (media fragments counted, video durations from their names added
    /// up, "_ended" meaning sealed, the start from the id's "-<milliseconds>" suffix). None
    /// when the body is not such a list.
    static std::optional<std::vector<RecordingSummary>> summaries(const std::string& body);

private:
    void changed()
    {
        if (onChange) onChange();
    }

    StudioRecordingAPIClient api_;
    std::vector<RecordingSummary> recordings_;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
};

} // namespace velmora
