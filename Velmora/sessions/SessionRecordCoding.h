// The JSON form of the session records: the stored device record (keyring), the service's
// replies, and the list of shares still to be closed. Decoding is strict (a required key
// absent, null or of the wrong type fails the whole record) except for the capabilities,
// whose flags read as false when absent or mistyped.
#pragma once
#include "Velmora/sessions/SessionRecords.h"
#include "base/Error.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The domain of decoding errors.
inline constexpr const char* sessionDecodingErrorDomain = "velmora.sessions.decoding";

/// The service's create reply as far as the record is concerned.
struct RedeemSuccessResponse {
    struct TransportBlock {
        std::string srtUrl;
        std::optional<std::string> streamId;
        std::optional<std::string> recordUrl;
    };
    bool ok = false;
    std::string deviceToken;
    std::string tenant;
    RedeemCapabilities capabilities;
    TransportBlock transport;
    std::optional<std::string> controlUrl;
    std::optional<std::string> cleanFeedUrl;
    std::optional<std::int64_t> maxDevices;
    std::optional<std::int64_t> devicesUsed;
};

std::string encodeDeviceRecord(const RedeemedDeviceRecord& record);
Result<RedeemedDeviceRecord> decodeDeviceRecord(std::string_view json);

/// Shares whose end the service has not confirmed yet, kept across restarts.
std::string encodeDeviceRecordList(const std::vector<RedeemedDeviceRecord>& records);
Result<std::vector<RedeemedDeviceRecord>> decodeDeviceRecordList(std::string_view json);

Result<RedeemSuccessResponse> decodeRedeemSuccessResponse(std::string_view json);
Result<RedeemTransportEndpoints> decodeTransportEndpoints(std::string_view json);
Result<CameraShareIdentity> decodeCameraShareIdentity(std::string_view json);
Result<RedeemCapabilities> decodeCapabilities(std::string_view json);

} // namespace velmora
