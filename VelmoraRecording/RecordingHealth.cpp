/*
 * Converts the upload status to and from text; parsing compares against rawValue(), so both
 * directions share one spelling, and unknown text gives no status.
 */
#include "VelmoraRecording/RecordingHealth.h"

namespace velmora {

std::string_view RecordingHealth::rawValue(Status status)
{
    switch (status) {
    case Status::healthy: return "healthy";
    case Status::delivering: return "delivering";
    case Status::degraded: return "degraded";
    }
    return "healthy";
}

std::optional<RecordingHealth::Status> RecordingHealth::statusFromRawValue(std::string_view raw)
{
    for (const auto s : {Status::healthy, Status::delivering, Status::degraded})
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

} // namespace velmora
