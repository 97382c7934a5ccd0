// Who a studio take belongs to: the studio session (slug), the camera's participant name and
// the start stamp that makes each take's participant id unique.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {

struct RecordingIdentity {
    std::string slug;
    /// The camera's participant name without the start stamp.
    std::string baseParticipantId;
    /// baseParticipantId + "-" + startedAtMs.
    std::string participantId;
    std::string displayName;
    std::chrono::system_clock::time_point startedAt;
    std::int64_t startedAtMs = 0;
    bool operator==(const RecordingIdentity&) const = default;
};

} // namespace velmora
