// The plain value records every session call exchanges: the device's session record kept in
// the keyring, the parts it is made of, the identity of an active camera share, the session a
// viewer has joined, and the notice the device session publishes. Values only: copied on
// assignment, compared field by field. Their JSON form is in SessionRecordCoding.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

enum class CameraSessionMode { openShare, closedRequest };
enum class CameraSessionRole { source, viewer };

/// "open-share" / "closed-request"; "source" / "viewer".
const char* rawValue(CameraSessionMode mode);
const char* rawValue(CameraSessionRole role);
/// Exact, case-sensitive; none for any other text.
std::optional<CameraSessionMode> cameraSessionModeFromRawValue(const std::string& text);
std::optional<CameraSessionRole> cameraSessionRoleFromRawValue(const std::string& text);

/// The feature flags granted to the device.
struct RedeemCapabilities {
    bool srt = false;
    bool record = false;
    bool atem = false;
    bool operator==(const RedeemCapabilities&) const = default;
};

/// Where the device sends, and what the service said about its pool.
struct RedeemTransportEndpoints {
    std::string srtUrl; // with its "streamid" query item
    std::optional<std::string> streamId;
    std::optional<std::string> recordUrl;
    std::optional<std::string> controlUrl;
    std::optional<std::string> cleanFeedUrl;
    std::optional<std::int64_t> maxDevices;
    std::optional<std::int64_t> devicesUsed;
    bool operator==(const RedeemTransportEndpoints&) const = default;
};

/// The active share of a sending device.
struct CameraShareIdentity {
    CameraSessionMode mode = CameraSessionMode::openShare;
    CameraSessionRole role = CameraSessionRole::source;
    std::string code;
    std::string shareURL; // an absolute URL
    bool operator==(const CameraShareIdentity&) const = default;
};

/// The device's session record: its credential towards the camera-share service and where it
/// sends. The device token is a secret: never logged, never shown.
struct RedeemedDeviceRecord {
    std::string deviceToken;
    std::string tenant;
    RedeemCapabilities capabilities;
    RedeemTransportEndpoints endpoints;
    std::string label;
    /// Seconds, with fraction, since 1 January 2001 00:00:00 UTC.
    double redeemedAt = 0;
    std::optional<std::string> code;
    std::optional<CameraShareIdentity> sharing;

    /// The last "/"-separated piece of the stream id (or of the SRT URL's stream id).
    std::optional<std::string> streamName() const;
    /// True for the record of an open share this device created.
    bool isOpenShareSource() const;
    bool operator==(const RedeemedDeviceRecord&) const = default;
};

/// The session a viewer has joined (memory only).
struct CameraViewingSession {
    CameraSessionMode mode = CameraSessionMode::openShare;
    CameraSessionRole role = CameraSessionRole::viewer;
    std::string code;
    std::string streamPath; // the media server path to read
    std::string chatRoom;   // the room of the camera's messaging channel
    bool operator==(const CameraViewingSession&) const = default;
};

enum class RedeemNotice { deviceRevoked, codeRevoked, authFailed };

/// Seconds since 1 January 2001 00:00:00 UTC of a wall time, the records' date form.
double secondsSinceReferenceDate(std::int64_t unixNanoseconds);

} // namespace velmora
