/*
 * Words a failed share call for the log or the user, and runs the one-time hook that cancels a
 * call in progress.
 */
#include "Velmora/sessions/ShareCallError.h"

namespace velmora {

std::string ShareCallError::description() const
{
    switch (kind) {
    case Kind::redeem: return "RedeemError." + redeem->debugDescription();
    case Kind::endpointUnavailable: return "EndpointUnavailable.unavailable";
    case Kind::decoding: return "decoding error: " + detail;
    case Kind::transport: return "transport error: " + transport.text;
    case Kind::cancelled: return "cancelled";
    }
    return {};
}

std::string ShareCallError::userText() const
{
    // Relies on redeem being set whenever kind is redeem, as of() does. Kinds without a text of
    // their own share the malformedResponse one.
    if (kind == Kind::redeem) return redeem->errorDescription();
    if (kind == Kind::transport) return RedeemError::network(transport.text).errorDescription();
    return RedeemError::of(RedeemError::Kind::malformedResponse).errorDescription();
}

void ShareCancellation::cancel()
{
    if (cancelled_) return;
    // Set before the hook runs, so a hook that calls cancel() again returns at once and
    // isCancelled() is already true.
    cancelled_ = true;
    if (auto hook = std::move(hook_)) hook();
}

} // namespace velmora
