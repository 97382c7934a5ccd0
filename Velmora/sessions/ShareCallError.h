// Why a camera-share call failed: a user-facing RedeemError, the resolve endpoint being
// unavailable, a reply that does not decode, a transport error, or the caller's cancellation.
#pragma once
#include "Velmora/endpoints/WebSession.h"
#include "Velmora/sessions/RedeemError.h"

#include <optional>
#include <string>
#include <variant>

namespace velmora {

struct ShareCallError {
    enum class Kind { redeem, endpointUnavailable, decoding, transport, cancelled };
    Kind kind = Kind::redeem;
    std::optional<RedeemError> redeem;  // with redeem
    WebTransportError transport;        // with transport
    std::string detail;                 // with decoding: what did not decode

    static ShareCallError of(RedeemError e) { return {Kind::redeem, std::move(e), {}, {}}; }
    static ShareCallError endpointUnavailable() { return {Kind::endpointUnavailable, {}, {}, {}}; }
    static ShareCallError decoding(std::string what) { return {Kind::decoding, {}, {}, std::move(what)}; }
    static ShareCallError transportError(WebTransportError e) { return {Kind::transport, {}, std::move(e), {}}; }
    static ShareCallError cancelled() { return {Kind::cancelled, {}, {}, {}}; }

    bool isCancellation() const { return kind == Kind::cancelled; }
    /// For log lines (never a credential).
    std::string description() const;
    /// The text for the user: the RedeemError's, else the generic ones.
    std::string userText() const;
    bool operator==(const ShareCallError&) const = default;
};

/// A value or the error of a call.
template <class T>
using ShareResult = std::variant<T, ShareCallError>;

/// Ends waits and requests of the calls it was given to; cancel() is final. Main thread only.
class ShareCancellation {
public:
    void cancel();
    bool isCancelled() const { return cancelled_; }
    /// Called once on cancel() (the call in progress hooks itself here); replaced per step.
    void onCancel(std::function<void()> hook) { hook_ = std::move(hook); }

private:
    bool cancelled_ = false;
    std::function<void()> hook_;
};

} // namespace velmora
