/*
 * Gives the session records their text forms and derived values. The rawValue() functions and
 * their FromRawValue counterparts are inverses and must change together, because stored records
 * carry these texts. The record's own methods compute their answers from its fields at each call
 * and cache nothing.
 */
#include "Velmora/sessions/SessionRecords.h"

#include "Velmora/sessions/SessionURLs.h"

namespace velmora {

const char* rawValue(CameraSessionMode mode)
{
    // Anything but openShare is written as "closed-request", so a third mode would need its own
    // branch here.
    return mode == CameraSessionMode::openShare ? "open-share" : "closed-request";
}

const char* rawValue(CameraSessionRole role)
{
    return role == CameraSessionRole::source ? "source" : "viewer";
}

std::optional<CameraSessionMode> cameraSessionModeFromRawValue(const std::string& text)
{
    if (text == "open-share") return CameraSessionMode::openShare;
    if (text == "closed-request") return CameraSessionMode::closedRequest;
    return std::nullopt;
}

std::optional<CameraSessionRole> cameraSessionRoleFromRawValue(const std::string& text)
{
    if (text == "source") return CameraSessionRole::source;
    if (text == "viewer") return CameraSessionRole::viewer;
    return std::nullopt;
}

// A non-empty streamId wins over the one inside srtUrl. Trailing slashes are skipped before the
// last piece is cut: for "live/cam1/" end is 8, slash is 4 and start is 5, which gives "cam1". An
// id made of slashes alone gives none.
std::optional<std::string> RedeemedDeviceRecord::streamName() const
{
    std::optional<std::string> id;
    if (endpoints.streamId && !endpoints.streamId->empty()) id = endpoints.streamId;
    else id = streamIDFromSRTURL(endpoints.srtUrl);
    if (!id) return std::nullopt;
    const std::size_t end = id->find_last_not_of('/');
    if (end == std::string::npos) return std::nullopt;
    const std::size_t slash = id->rfind('/', end);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return id->substr(start, end + 1 - start);
}

bool RedeemedDeviceRecord::isOpenShareSource() const
{
    return sharing && sharing->mode == CameraSessionMode::openShare && sharing->role == CameraSessionRole::source;
}

double secondsSinceReferenceDate(std::int64_t unixNanoseconds)
{
    constexpr double referenceDateUnixSeconds = 978307200.0; // 2001-01-01T00:00:00Z
    // Unix second 978307201.5 becomes 1.5; times before 2001 come out negative.
    return static_cast<double>(unixNanoseconds) / 1e9 - referenceDateUnixSeconds;
}

} // namespace velmora
