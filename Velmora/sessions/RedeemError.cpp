/*
 * Maps an error reply of the camera-share service to one RedeemError case, then renders a case as
 * text for the user or for a log line. fromReply() picks the case and stores just the payload that
 * case needs. Both description methods switch on kind_ and read only the fields that belong to the
 * case, so the other fields keep their empty defaults.
 */
#include "Velmora/sessions/RedeemError.h"

namespace velmora {

// A recognised code wins over the status: 429 with "too_many_attempts" gives tooManyAttempts,
// while 429 without a code gives rateLimited. An empty optional equals none of the texts, so a
// reply without a code falls through to the status checks.
RedeemError RedeemError::fromReply(std::int64_t status, const std::optional<std::string>& code,
                                   std::optional<std::int64_t> maxDevices)
{
    if (code == "unknown_code") return of(Kind::unknownCode);
    if (code == "code_revoked") return of(Kind::codeRevoked);
    if (code == "pool_full") return poolFull(maxDevices);
    if (code == "code_expired") return of(Kind::codeExpired);
    if (code == "device_revoked") return of(Kind::deviceRevoked);
    if (code == "too_many_attempts") return of(Kind::tooManyAttempts);
    if (status == 429 || status == 503) return of(Kind::rateLimited);
    // An unrecognised code is kept with the status so that logs can show it; a 500 without a code
    // logs as "server(500, nil)".
    return server(status, code);
}

std::string RedeemError::errorDescription() const
{
    switch (kind_) {
    case Kind::poolFull:
        if (!maxDevices_) return "This code is already at its device limit. Remove one from your Velmora panel.";
        // The plural follows the count: 1 gives "1 device", 0 and 3 give "0 devices" and "3
        // devices".
        return "This code already has " + std::to_string(*maxDevices_) + " device" + (*maxDevices_ == 1 ? "" : "s") +
               ". Remove one from your Velmora panel.";
    case Kind::server:
        return "Something went wrong (" + std::to_string(status_) + "). Please try again.";
    case Kind::network:
        return "Couldn\u2019t reach Velmora. Check your connection and try again.";
    case Kind::cameraFull:
        return "This camera is full. Try again shortly.";
    case Kind::sessionEnded:
        return "This camera share has ended. Ask the person sharing to start a new share and send you its code.";
    case Kind::unknownCode:
        return "That code isn\u2019t valid.";
    case Kind::codeRevoked:
        return "This code has been turned off.";
    case Kind::codeExpired:
        return "This code has expired.";
    case Kind::deviceRevoked:
        return "This device\u2019s access was removed.";
    case Kind::tooManyAttempts:
        return "Too many tries. Wait a minute and try again.";
    case Kind::rateLimited:
        return "Velmora is busy right now. Wait a moment and try again.";
    case Kind::malformedResponse:
        return "Unexpected response from Velmora. Please try again.";
    }
    // Reached only if kind_ holds a value without a case above, so a new Kind needs a text in both
    // switches.
    return {};
}

std::string RedeemError::debugDescription() const
{
    switch (kind_) {
    case Kind::poolFull:
        return "poolFull(" + (maxDevices_ ? std::to_string(*maxDevices_) : std::string("nil")) + ")";
    case Kind::server:
        return "server(" + std::to_string(status_) + ", " + code_.value_or("nil") + ")";
    case Kind::network:
        return "network(" + message_ + ")";
    case Kind::cameraFull: return "cameraFull";
    case Kind::sessionEnded: return "sessionEnded";
    case Kind::unknownCode: return "unknownCode";
    case Kind::codeRevoked: return "codeRevoked";
    case Kind::codeExpired: return "codeExpired";
    case Kind::deviceRevoked: return "deviceRevoked";
    case Kind::tooManyAttempts: return "tooManyAttempts";
    case Kind::rateLimited: return "rateLimited";
    case Kind::malformedResponse: return "malformedResponse";
    }
    return {};
}

} // namespace velmora
