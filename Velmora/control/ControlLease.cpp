/*
 * Moves a request from pending_ to holder_ and back to nothing, with at most one of the two set at
 * a time. Incoming messages and the periodic tick drive the changes, and each grant, refusal or
 * ending updates the members first and calls the hooks afterwards, so payloads built by
 * authResultData() and controlStateData() show the new state. Deadlines and silence are measured
 * with clock_.now(), while message timestamps are compared with the wall clock.
 */
#include "Velmora/control/ControlLease.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/ably/Message.h"
#include "base/Log.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora {
namespace {

bool stringEquals(const nlohmann::json* value, const std::string& expected)
{
    // A missing key (null pointer) or a value of another type counts as unequal. The type test has
    // to come first, because get_ref throws on a mismatch.
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

} // namespace

ControlLease::ControlLease(Clock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)), sessionID_(AblyConfiguration::randomIdentifier())
{
}

void ControlLease::renewSession()
{
    // Messages carrying the previous id fail the session checks from here on. pending_ and holder_
    // are left as they are.
    sessionID_ = AblyConfiguration::randomIdentifier();
    seenRequestIDs_.clear();
    seenRequestOrder_.clear();
}

void ControlLease::startChecks(Timer::Executor executor)
{
    // A second call replaces the earlier timer. checkTimer_ is the last member declared and so the
    // first destroyed, before the state that tick() reads.
    checkTimer_ = std::make_unique<Timer>(clock_, std::move(executor), checkInterval, true, [this] { tick(); });
}

void ControlLease::stopChecks() { checkTimer_.reset(); }

void ControlLease::tick()
{
    const Clock::TimePoint now = clock_.now();
    // The comparison is strict and runs only every 2 s, so refusal can come a little late: with a
    // request made at 0 s and checks on even seconds, the check at 30 s passes and the one at 32 s
    // denies.
    if (pending_ && now > pendingDeadline_) deny();
    if (holder_ && now - lastHeartbeat_ > heartbeatTimeout) endControl("revoked");
}

std::int64_t ControlLease::nowMillis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

bool ControlLease::isFresh(const nlohmann::json* ts, std::int64_t window) const
{
    if (!ts || !ts->is_number()) return false;
    // The distance counts in both directions, so a sender's clock may run ahead or behind. With a
    // window of 15000 and now at 100000, 85001 and 114999 are fresh, while 85000 and 115000 are
    // not.
    const double difference = std::fabs(static_cast<double>(nowMillis()) - ts->get<double>());
    return difference < static_cast<double>(window);
}

void ControlLease::handleControlRequest(const ably::Message& message)
{
    const nlohmann::json& data = message.data;
    if (!linkReady() || message.clientId.empty()) return;
    if (!stringEquals(valueAt(data, "sessionID"), sessionID_)) return;
    const nlohmann::json* requestID = valueAt(data, "requestID");
    if (!requestID || !requestID->is_string() || requestID->get_ref<const std::string&>().empty()) return;
    if (!isFresh(valueAt(data, "ts"), leaseMessageWindowMillis)) return;
    // Nothing has been remembered up to here, so an id dropped because another request is pending
    // or held can be sent again later.
    if (pending_ || holder_) return;
    const std::string& id = requestID->get_ref<const std::string&>();
    // An id answered once (allowed, declined or lapsed) is not put to the user again in this
    // session, however fresh the "ts" a replay carries.
    if (!seenRequestIDs_.insert(id).second) return;
    seenRequestOrder_.push_back(id);
    // The set answers the lookup and the deque keeps the age, so both must hold the same ids.
    // Adding id 4097 drops the oldest from each.
    if (seenRequestOrder_.size() > rememberedRequestLimit) {
        seenRequestIDs_.erase(seenRequestOrder_.front());
        seenRequestOrder_.pop_front();
    }

    const nlohmann::json* name = valueAt(data, "name");
    const std::string requested = name && name->is_string() ? name->get<std::string>() : std::string();
    pending_ = PendingControllerAuthRequest{id, message.clientId, message.connectionId,
                                            PendingControllerAuthRequest::displayName(requested)};
    pendingDeadline_ = clock_.now() + requestTimeout;
}

void ControlLease::handleHeartbeatOrRelease(const ably::Message& message)
{
    // This refers to the member itself, not to a copy, so r must not be read once endControl() has
    // reset it.
    const std::optional<PendingControllerAuthRequest>& r = holder_ ? holder_ : pending_;
    if (!r) return;
    if (message.clientId.empty() || message.clientId != r->clientId) return;
    if (message.connectionId != r->connectionId) return;
    if (!isFresh(valueAt(message.data, "ts"), leaseMessageWindowMillis)) return;
    if (!stringEquals(valueAt(message.data, "requestID"), r->id)) return;
    if (!stringEquals(valueAt(message.data, "sessionID"), sessionID_)) return;
    // A release from a requester still waiting withdraws the request. A heartbeat at that stage
    // has no lasting effect, because approve() sets lastHeartbeat_ anew.
    if (message.name == "controller:release") endControl("revoked");
    else if (message.name == "controller:heartbeat") lastHeartbeat_ = clock_.now();
}

void ControlLease::handlePresenceLeave(const std::string& clientId, const std::string& connectionId)
{
    const std::optional<PendingControllerAuthRequest>& r = holder_ ? holder_ : pending_;
    if (!r || clientId != r->clientId || connectionId != r->connectionId) return;
    endControl("revoked");
}

void ControlLease::approve()
{
    if (!pending_) return;
    // The deadline is tested again because a lapsed request can stay pending until the next tick.
    if (!linkReady() || clock_.now() > pendingDeadline_) {
        deny();
        return;
    }
    holder_ = pending_;
    pending_.reset();
    lastControlAction_ = "granted";
    // Counting starts at the grant, so the new holder has the full 30 s to send a first heartbeat.
    lastHeartbeat_ = clock_.now();
    log::line("[Ably] controller approved: name=" + loggableText(holder_->name)
              + " clientId=" + loggableText(holder_->clientId));
    // A copy, so that a hook which ends control and resets holder_ cannot invalidate the request
    // passed to the next hook.
    const PendingControllerAuthRequest granted = *holder_;
    if (hooks_.publishCameraStateForced) hooks_.publishCameraStateForced();
    if (hooks_.publishAuthResult) hooks_.publishAuthResult(true, granted);
    if (hooks_.publishControlState) hooks_.publishControlState();
}

void ControlLease::deny()
{
    if (!pending_) return;
    const PendingControllerAuthRequest request = *pending_;
    log::line("[Ably] controller denied: name=" + loggableText(request.name)
              + " clientId=" + loggableText(request.clientId));
    pending_.reset();
    lastControlAction_ = "declined";
    if (hooks_.publishAuthResult) hooks_.publishAuthResult(false, request);
    if (hooks_.publishControlState) hooks_.publishControlState();
    if (hooks_.publishCameraStateForced) hooks_.publishCameraStateForced();
}

void ControlLease::endControl(const std::string& reason)
{
    // Taken by value because both members are reset next. With neither set, no auth result is
    // sent.
    const std::optional<PendingControllerAuthRequest> ended = holder_ ? holder_ : pending_;
    holder_.reset();
    pending_.reset();
    lastControlAction_ = reason;
    if (ended && hooks_.publishAuthResult) hooks_.publishAuthResult(false, *ended);
    if (hooks_.publishControlState) hooks_.publishControlState();
    if (hooks_.publishCameraStateForced) hooks_.publishCameraStateForced();
}

bool ControlLease::isAuthorisedCommand(const ably::Message& message) const
{
    const nlohmann::json& data = message.data;
    const nlohmann::json* type = valueAt(data, "type");
    if (!stringEquals(type, "camera:startStream") && !stringEquals(type, "camera:stopStream") &&
        !stringEquals(type, "camera:startRecording") && !stringEquals(type, "camera:stopRecording"))
        return false;
    if (!linkReady()) return false;
    // A pending requester does not qualify. An accepted command does not count as a heartbeat
    // either, so the holder must keep sending those to stay within the 30 s.
    if (!holder_ || message.clientId != holder_->clientId || message.connectionId != holder_->connectionId)
        return false;
    if (!stringEquals(valueAt(data, "requestID"), holder_->id)) return false;
    if (!stringEquals(valueAt(data, "sessionID"), sessionID_)) return false;
    return isFresh(valueAt(data, "ts"), streamCommandWindowMillis);
}

nlohmann::json ControlLease::authResultData(bool approved, const PendingControllerAuthRequest& request) const
{
    return {{"type", "controller:authResult"}, {"approved", approved},  {"clientId", request.clientId},
            {"requestID", request.id},         {"sessionID", sessionID_}, {"name", request.name},
            {"ts", nowMillis()}};
}

nlohmann::json ControlLease::controlStateData(bool isStreaming, bool startedRemotely,
                                              const std::string& sharingState) const
{
    // Without a holder, controllerId and requestID are sent as empty strings, not left out, so the
    // set of keys stays the same. A pending request does not show here.
    return {{"sessionID", sessionID_},
            {"controllerId", holder_ ? holder_->clientId : std::string()},
            {"requestID", holder_ ? holder_->id : std::string()},
            {"controlGranted", holder_.has_value()},
            {"isStreaming", isStreaming},
            {"startedRemotely", startedRemotely},
            {"lastControlAction", lastControlAction_},
            {"sharingState", sharingState},
            {"ts", nowMillis()}};
}

} // namespace velmora
