/*
 * Runs the lobby and call state between a host and a guest over one messaging channel. open()
 * attaches the channel and enters presence; the guest then asks with requestJoin(), the host
 * answers through acceptJoin() and beginCall() or declineJoin(), and the guest learns of it in
 * handleConversation(). Presence data tells the others about camera, microphone and whether joins
 * are allowed, so changes to these are followed by presenceUpdate(). A peer is known by client id
 * and connection id together. endCall() drops the call but keeps the lobby, while leave() also
 * gives up the channel.
 */
#include "Velmora/calls/TwoWayCamera.h"

#include "Velmora/calls/CallIDs.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/PeerText.h"
#include "base/Timer.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cmath>

namespace velmora {

namespace {

// The bounds of a name and of a chat line, as sent and as taken.
constexpr std::size_t nameLimit = 60;
constexpr std::size_t chatLimit = 2000;

std::string trimmed(const std::string& text)
{
    // isspace takes an unsigned char value; a plain char from a UTF-8 sequence may be negative,
    // which is undefined there.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// A missing key and a value of another type both read as an empty string, so peer data of the
// wrong shape cannot throw here.
std::string stringValue(const nlohmann::json& data, const char* key)
{
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives the fallback for a missing key and also for a non-boolean: the string "true" or the number
// 1 counts as absent.
bool boolValue(const nlohmann::json& data, const char* key, bool fallback)
{
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The first character of `name`, upper-cased when it is ASCII (a whole UTF-8 sequence otherwise).
std::string initialOf(const std::string& name)
{
    if (name.empty()) return "?";
    const auto c = static_cast<unsigned char>(name[0]);
    if (c < 0x80) return std::string(1, char(std::toupper(c)));
    // The lead byte gives the sequence length: 0xC3 is below 0xE0 and takes 2 bytes, 0xE2 takes 3,
    // 0xF0 takes 4. substr stops at the end of the string, so a cut sequence is not read past.
    const std::size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return name.substr(0, length);
}

} // namespace

std::shared_ptr<TwoWayCamera> TwoWayCamera::create(Clock& clock)
{
    // Shared ownership is needed because open() and requestJoin() take weak_from_this() for their
    // callbacks.
    return std::shared_ptr<TwoWayCamera>(new TwoWayCamera(clock));
}

TwoWayCamera::TwoWayCamera(Clock& clock) : clock_(clock), generation_(newUUIDString()) {}

TwoWayCamera::~TwoWayCamera()
{
    if (joinTimeout_) joinTimeout_->cancel();
}

double TwoWayCamera::wallSeconds() const
{
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

void TwoWayCamera::changed() { onChange(); }

// Takes over the channel and the function that closes its client; leave() is where both are given
// up. Raising attachment_ ties the callbacks below to this channel.
void TwoWayCamera::open(std::shared_ptr<MessagingChannel> channel, std::string localID,
                        TwoWayConfiguration configuration, std::string sourceCode, std::function<void()> closeClient)
{
    channel_ = std::move(channel);
    closeClient_ = std::move(closeClient);
    localID_ = std::move(localID);
    configuration_ = std::move(configuration);
    sourceCode_ = std::move(sourceCode);
    cameraEnabled = configuration_->cameraOnAtStart;
    lobby_ = true;
    const std::uint64_t attachment = ++attachment_;
    std::weak_ptr<TwoWayCamera> weak = weak_from_this();
    // Gives the camera only while it lives and this attachment is current. After a leave() and a
    // new open(), attachment_ has moved from 1 to 3, so a late callback that captured 1 gets null
    // and is dropped.
    auto current = [weak, attachment]() -> std::shared_ptr<TwoWayCamera> {
        auto self = weak.lock();
        return self && self->channel_ && self->attachment_ == attachment ? self : nullptr;
    };
    channel_->subscribe(conversationMessage, [current](const MessagingChannel::Received& m) {
        if (auto self = current()) self->handleConversation(m);
    });
    channel_->subscribe(chatMessage, [current](const MessagingChannel::Received& m) {
        if (auto self = current()) self->handleChat(m);
    });
    channel_->subscribePresence([current](const MessagingChannel::Member& m) {
        if (auto self = current()) self->handleMember(m);
    });
    channel_->enterPresence(lobbyPresenceData());
    // Members already present are fetched here, later changes come through the presence
    // subscription above. Both end in handleMember(), which can take the same member twice.
    channel_->presenceMembers([current](const std::vector<MessagingChannel::Member>& members) {
        if (auto self = current()) self->handleMembers(members);
    });
    changed();
}

// Builds the whole presence record from the current state, so callers must change their fields
// before they call presenceUpdate(). During a call allowsJoin is false whatever joinsAllowed_
// says, and endCall() restores it without remembering anything.
nlohmann::json TwoWayCamera::lobbyPresenceData() const
{
    return {{"experiment", callActive_ ? "duplex-v2" : "conversation-lobby"},
            {"host", configuration_ ? configuration_->isHost : false},
            {"code", sourceCode_},
            {"accepted", reservedPeerID_.value_or("")},
            {"cameraOn", cameraEnabled},
            // A press while the call's media is prepared is only a choice until the media opens it.
            {"micOn", speaking && player_ != nullptr},
            {"allowsJoin", joinsAllowed_ && !callActive_}};
}

void TwoWayCamera::presenceUpdate()
{
    if (channel_) channel_->updatePresence(lobbyPresenceData());
}

void TwoWayCamera::setJoinsAllowed(bool allowed)
{
    if (allowed == joinsAllowed_) return;
    joinsAllowed_ = allowed;
    presenceUpdate();
    changed();
}

void TwoWayCamera::setPlayer(std::shared_ptr<SRTPlayer> player)
{
    player_ = std::move(player);
    playerBorrowed_ = false;
    changed();
}

// The same as setPlayer() except for ownership: releasePlayer() lets go of a borrowed player
// without stopping it, and stopSpeaking() leaves its sound alone.
void TwoWayCamera::borrowPlayer(std::shared_ptr<SRTPlayer> player)
{
    player_ = std::move(player);
    playerBorrowed_ = true;
    changed();
}

void TwoWayCamera::releasePlayer()
{
    if (player_ && !playerBorrowed_) player_->stop();
    player_.reset();
    playerBorrowed_ = false;
}

// An empty `to` addresses every host in the channel. The timestamp is in seconds, the unit
// handleConversation() compares with its own clock; chat lines use milliseconds instead.
void TwoWayCamera::publishConversation(const std::string& action, const ConversationJoinRequest& request,
                                       const std::string& to)
{
    if (!channel_) return;
    channel_->publish(conversationMessage, {{"v", 1},
                                            {"action", action},
                                            {"id", request.id},
                                            {"from", localID_},
                                            {"to", to},
                                            {"name", request.name},
                                            {"camera", request.camera},
                                            {"code", configuration_ ? configuration_->hostCode : std::string()},
                                            {"ts", wallSeconds()}});
}

void TwoWayCamera::requestJoin(bool camera, const std::string& name)
{
    // Needs a host adopted by adoptHost() that allows joins, and lets only one request be open at
    // a time.
    if (!lobby_ || !canRequestJoin || !joinHostID_ || callActive_ || joinPending || !channel_ ||
        !channel_->isAttached())
        return;
    ConversationJoinRequest request{newUUIDString(), localID_,
                                    name.empty() ? "Viewer" : cleanPeerName(name, nameLimit), camera};
    outgoingJoin_ = request;
    // Keeps the host as it is now. If adoptHost() picks another one while the request waits, an
    // answer still has to come from this client and connection.
    askedHost_.emplace(*joinHostID_, joinHostConnection_);
    joinPending = true;
    joinStatus = "Waiting for the creator…";
    publishConversation("request", request, "");
    if (joinTimeout_) joinTimeout_->cancel();
    std::weak_ptr<TwoWayCamera> weak = weak_from_this();
    joinTimeout_ = Timer::onMain(
        joinTimeout, false,
        [weak, id = request.id] {
            // The id check keeps a timer of an earlier request from ending a newer one.
            auto self = weak.lock();
            if (!self || !self->outgoingJoin_ || self->outgoingJoin_->id != id) return;
            self->cancelJoin();
            // Set after cancelJoin(), which clears the status; the other way round the user would
            // never see this text.
            self->joinStatus = "No response yet. You can try again.";
            self->changed();
        },
        clock_);
    changed();
}

// Also usable with no request open: nothing is published then, and the rest only resets. The
// publish comes first because it needs the request that the next line drops.
void TwoWayCamera::cancelJoin()
{
    if (outgoingJoin_) publishConversation("cancel", *outgoingJoin_, "");
    outgoingJoin_.reset();
    askedHost_.reset();
    joinPending = false;
    if (joinTimeout_) joinTimeout_->cancel();
    joinTimeout_.reset();
    joinStatus.clear();
    changed();
}

// Moves the waiting request to acceptingJoin_ and tells the guest nothing yet; the "accepted"
// message goes out in beginCall(). Until then a "cancel" from the guest can still withdraw it.
// Returns nothing when joins are off, a call runs, another request is being accepted or none
// waits.
std::optional<ConversationJoinRequest> TwoWayCamera::acceptJoin()
{
    if (!joinsAllowed_ || callActive_ || acceptingJoin_ || !pendingJoin) return std::nullopt;
    acceptingJoin_ = pendingJoin;
    acceptingConnection_ = pendingConnection_;
    pendingJoin.reset();
    reservedPeerID_ = acceptingJoin_->sender;
    changed();
    return acceptingJoin_;
}

// Answers the waiting request only; one already taken by acceptJoin() is not touched.
void TwoWayCamera::declineJoin()
{
    if (pendingJoin) publishConversation("declined", *pendingJoin, pendingJoin->sender);
    pendingJoin.reset();
    changed();
}

bool TwoWayCamera::beginCall()
{
    // A "cancel" that arrived after acceptJoin() has cleared acceptingJoin_, so the call does not
    // begin and the caller gets false.
    if (!acceptingJoin_ || callActive_ || !channel_) return false;
    publishConversation("accepted", *acceptingJoin_, acceptingJoin_->sender);
    acceptedJoin_ = acceptingJoin_;
    peerID_ = acceptingJoin_->sender;
    // Taken from the request's own connection, so messages from another connection of the same
    // client do not count as the peer's.
    peerConnection_ = acceptingConnection_;
    callActive_ = true;
    hosting_ = true;
    message.clear();
    presenceUpdate();
    changed();
    // Comes last, so the handler finds the peer, the call flags and the presence already set.
    onCallStarted(*acceptedJoin_);
    return true;
}

void TwoWayCamera::toggleCamera()
{
    const bool enabled = !cameraEnabled;
    setCameraEnabled(enabled);
    cameraEnabled = enabled;
    presenceUpdate();
    changed();
}

void TwoWayCamera::toggleSpeaking()
{
    if (!player_) {
        // The host's call media is still being prepared: the press is the user's choice, shown
        // at once and taken by startSpeaking() when the media is ready. A guest without a
        // player has no media coming that would take it: the key does nothing.
        if (!callActive_ || !hosting_) return;
        speaking = !speaking;
        // Marks the choice as the user's, so that startSpeaking() does not overwrite it with its
        // default.
        speakingChosen_ = true;
        changed();
        return;
    }
    speaking = !speaking;
    setMicrophoneMuted(!speaking);
    presenceUpdate();
    changed();
}

void TwoWayCamera::startSpeaking(bool byDefault)
{
    // Without a press the default decides. With one the choice wins: two presses before the media
    // is ready leave speaking false and speakingChosen_ true, so the microphone stays muted even
    // when byDefault is true.
    speaking = speakingChosen_ ? speaking : byDefault;
    speakingChosen_ = false;
    setMicrophoneMuted(!speaking);
    presenceUpdate();
    changed();
}

// Has to run before releasePlayer(), since unmuting an owned player needs player_ still set.
// Forgets a choice made before the media was ready too, so it cannot carry over into the next
// call.
void TwoWayCamera::stopSpeaking()
{
    setMicrophoneMuted(true);
    speaking = false;
    speakingChosen_ = false;
    presenceUpdate();
    // A borrowed player's sound is its owner's to mute (the viewer's program-audio key).
    if (player_ && !playerBorrowed_) {
        player_->audioMuted = false;
        player_->audioDecoder().setMuted(false);
    }
    changed();
}

void TwoWayCamera::sendMessage(const std::string& text, const std::string& name)
{
    const std::string line = trimmed(text);
    const std::string sender = trimmed(name);
    // The trimmed texts are tested, so a line or a name of spaces only sends nothing.
    if (!callActive_ || line.empty() || sender.empty() || !configuration_ || !channel_) return;
    const std::string shortName = cleanPeerName(sender, nameLimit);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
    channel_->publish(chatMessage, {{"id", newUUIDString()},
                                    {"room", configuration_->hostRoom},
                                    {"name", shortName},
                                    {"initial", initialOf(shortName)},
                                    {"message", cleanPeerText(line, chatLimit)},
                                    {"ts", std::int64_t(millis)}});
}

// Ends the call on this side only and sends the peer no message; publishLeft() does that first.
// The channel and the lobby stay, so another join can follow.
void TwoWayCamera::endCall()
{
    // Read before the flag is cleared: a second endCall() finds it false and does not report the
    // end again.
    const bool wasActive = callActive_;
    stopSpeaking();
    releasePlayer();
    // A new value for each ended call, so a value taken during the call no longer matches.
    generation_ = newUUIDString();
    peerID_.reset();
    peerConnection_.clear();
    reservedPeerID_.reset();
    latestPeerMedia_.reset();
    resolving_ = false;
    acceptingJoin_.reset();
    pendingJoin.reset();
    callActive_ = false;
    hosting_ = false;
    presenceUpdate();
    changed();
    if (wasActive) callEnded();
}

void TwoWayCamera::callEnded() { onCallEnded(); }

// Does nothing without a peer, so it must be called before peerID_ is reset.
void TwoWayCamera::sendLeft()
{
    if (peerID_ && configuration_ && channel_) {
        channel_->publish(conversationMessage, {{"v", 1},
                                                {"action", "left"},
                                                {"id", newUUIDString()},
                                                {"from", localID_},
                                                {"to", *peerID_},
                                                {"code", configuration_->hostCode},
                                                {"ts", wallSeconds()}});
    }
}

void TwoWayCamera::publishLeft()
{
    sendLeft();
    endCall();
}

// Takes everything down in an order that lets the last messages out: "left", "cancel" and the
// presence update need the channel, which is detached only after them. Unlike endCall() it also
// drops the lobby, the host claims and the join callbacks.
void TwoWayCamera::leave()
{
    const bool wasActive = callActive_;
    // A running call is left as publishLeft() leaves it: the other side would otherwise stay
    // in a call with no one (leaving presence does not end it).
    if (wasActive) sendLeft();
    cancelJoin();
    pendingJoin.reset();
    acceptingJoin_.reset();
    callActive_ = false;
    hosting_ = false;
    lobby_ = false;
    if (joinsAllowed_) {
        joinsAllowed_ = false;
        presenceUpdate();
    }
    onJoinApproved = nullptr;
    onConversationLeft = nullptr;
    onConversationMessage = nullptr;
    canRequestJoin = false;
    acceptedJoin_.reset();
    joinHostID_.reset();
    joinHostConnection_.clear();
    cameraConnection_.clear();
    vouchedHostConnection_.clear();
    hostClaims_.clear();
    cameraEnabled = true;
    remoteCameraEnabled = true;
    remoteMicrophoneMuted = false;
    const auto started = std::chrono::steady_clock::now();
    generation_ = newUUIDString();
    stopSpeaking();
    releasePlayer();
    if (channel_) {
        channel_->leavePresence();
        channel_->unsubscribeAll();
        channel_->detach();
        channel_.reset();
    }
    // Makes callbacks of the old channel stale even after a later open() has set channel_ again.
    ++attachment_;
    // Moved into a local first, so the member is not in use while the function runs. A moved-from
    // std::function has an unspecified value, hence the explicit null after it.
    if (auto close = std::move(closeClient_)) close();
    closeClient_ = nullptr;
    peerID_.reset();
    peerConnection_.clear();
    reservedPeerID_.reset();
    latestPeerMedia_.reset();
    resolving_ = false;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log::line(strprintf("[Duplex] local teardown completed in %.3fs", elapsed));
    changed();
    if (wasActive) callEnded();
}

// Takes a message only from another client, with version 1 and a timestamp less than `freshness`
// seconds from the local clock, in either direction. Then the action and this side's role decide:
// hosts take "request" and "cancel", guests take "accepted" and "declined", and both take "left".
void TwoWayCamera::handleConversation(const MessagingChannel::Received& m)
{
    const nlohmann::json& data = m.data;
    if (!data.is_object() || !m.clientId || *m.clientId == localID_) return;
    auto v = data.find("v");
    auto ts = data.find("ts");
    if (v == data.end() || !v->is_number_integer() || v->get<int>() != 1) return;
    // Written as a negated "less than", so a value that compares false with everything is refused
    // as well.
    if (ts == data.end() || !ts->is_number() || !(std::fabs(wallSeconds() - ts->get<double>()) < freshness)) return;
    const std::string action = stringValue(data, "action");
    const std::string to = stringValue(data, "to");
    // The sender is who the service says sent it, not the "from" it claims.
    const std::string& sender = *m.clientId;
    const std::string id = stringValue(data, "id");
    const bool host = configuration_ && configuration_->isHost;

    if (action == "request" && host && (to.empty() || to == localID_)) {
        // One request at a time: a second one is dropped without an answer while the first waits
        // or is being accepted, and its sender runs into the join timeout.
        if (!joinsAllowed_ || callActive_ || pendingJoin || acceptingJoin_ || id.empty()) return;
        const std::string name = cleanPeerName(stringValue(data, "name"), nameLimit);
        pendingJoin = ConversationJoinRequest{id, sender, name.empty() ? "Viewer" : name, boolValue(data, "camera", false)};
        pendingConnection_ = m.connectionId;
        changed();
    } else if (action == "cancel" && host) {
        // Id, sender and connection must all match, because the id was sent to the whole channel
        // and others could repeat it.
        if (pendingJoin && pendingJoin->id == id && pendingJoin->sender == sender && pendingConnection_ == m.connectionId)
            pendingJoin.reset();
        // Withdraws a request already accepted, but only before beginCall(); a running call is
        // ended by "left".
        if (acceptingJoin_ && acceptingJoin_->id == id && acceptingJoin_->sender == sender &&
            acceptingConnection_ == m.connectionId && !callActive_) {
            acceptingJoin_.reset();
            reservedPeerID_.reset();
            presenceUpdate();
        }
        changed();
    } else if ((action == "accepted" || action == "declined") && !host && to == localID_) {
        // The request's id was sent to every member: only the host asked may answer it.
        if (!outgoingJoin_ || outgoingJoin_->id != id || !askedHost_) return;
        if (sender != askedHost_->first || m.connectionId != askedHost_->second) return;
        const bool approved = action == "accepted";
        // Copied because outgoingJoin_ is reset below, while the call state and the handlers still
        // need the request.
        const ConversationJoinRequest request = *outgoingJoin_;
        const bool camera = request.camera;
        outgoingJoin_.reset();
        askedHost_.reset();
        joinPending = false;
        if (joinTimeout_) joinTimeout_->cancel();
        joinTimeout_.reset();
        joinStatus.clear();
        if (approved) {
            acceptedJoin_ = request;
            peerID_ = sender;
            peerConnection_ = m.connectionId;
            callActive_ = true;
            // The guest enters with the camera choice made in the request, not the one the lobby
            // had.
            cameraEnabled = camera;
            message.clear();
            presenceUpdate();
        }
        changed();
        if (approved) onCallStarted(request);
        if (onJoinApproved) onJoinApproved(approved);
    } else if (action == "left" && to == localID_ && peerID_ && sender == *peerID_ && m.connectionId == peerConnection_) {
        endCall();
        if (onConversationLeft) onConversationLeft();
        onPeerLeft();
    }
}

// Passes on a chat line only during a call, from the peer's own connection and for the room of
// this call.
void TwoWayCamera::handleChat(const MessagingChannel::Received& m)
{
    if (!callActive_ || !peerID_ || !m.clientId || *m.clientId != *peerID_ || m.connectionId != peerConnection_ ||
        !m.data.is_object())
        return;
    if (configuration_ && stringValue(m.data, "room") != configuration_->hostRoom) return;
    if (onConversationMessage) onConversationMessage(m.data);
}

void TwoWayCamera::handleMembers(const std::vector<MessagingChannel::Member>& members)
{
    for (const auto& member : members) handleMember(member);
}

// Makes the claim stored for this connection the host that requestJoin() asks. An empty
// connection, or one with no claim, leaves no host and turns requests off.
void TwoWayCamera::adoptHost(const std::string& connection)
{
    const auto claim = hostClaims_.find(connection);
    if (connection.empty() || claim == hostClaims_.end()) {
        joinHostID_.reset();
        joinHostConnection_.clear();
        canRequestJoin = false;
        return;
    }
    joinHostID_ = claim->second.first;
    joinHostConnection_ = connection;
    canRequestJoin = claim->second.second;
}

void TwoWayCamera::handleMember(const MessagingChannel::Member& member)
{
    if (!member.clientId || *member.clientId == localID_ || !member.data || !member.data->is_object()) return;
    const nlohmann::json& data = *member.data;
    const bool leaving = member.event == MessagingChannel::Member::Event::leave;
    const std::string& connection = member.connectionId;
    const bool guest = configuration_ && !configuration_->isHost;
    // A camera's word on the host outweighs the order in which hosts appeared, see `believed`
    // below.
    if (guest && stringValue(data, "role") == "camera") {
        // The camera found first stays while it is present; it names its call lobby.
        if (leaving && connection == cameraConnection_) {
            cameraConnection_.clear();
            vouchedHostConnection_.clear();
        } else if (!leaving && (cameraConnection_.empty() || connection == cameraConnection_)) {
            cameraConnection_ = connection;
            const std::string vouched = stringValue(data, "callConnection");
            if (vouched != vouchedHostConnection_) {
                vouchedHostConnection_ = vouched;
                // A vouched connection with no claim yet clears the host until its claim arrives.
                // When the camera stops naming one, the current host stays.
                if (!vouched.empty()) adoptHost(hostClaims_.count(vouched) ? vouched : std::string());
            }
        }
    }
    if (guest && boolValue(data, "host", false)) {
        if (leaving) {
            hostClaims_.erase(connection);
            if (joinHostID_ == member.clientId && joinHostConnection_ == connection) adoptHost(std::string());
        } else {
            constexpr std::size_t claimLimit = 16; // members claiming to host are few; a flood is not kept
            // A known connection can still update its claim when the table is full; with 16
            // stored, a 17th connection is ignored.
            if (hostClaims_.count(connection) || hostClaims_.size() < claimLimit)
                hostClaims_[connection] = {*member.clientId, boolValue(data, "allowsJoin", false)};
            // Without a vouched connection the first host adopted stays, and only its own updates
            // pass. With one, no other connection is believed.
            const bool believed = vouchedHostConnection_.empty()
                                      ? !joinHostID_ || joinHostConnection_ == connection
                                      : connection == vouchedHostConnection_;
            // The claim may have been left out by the limit above; adopting it then would clear
            // the current host.
            if (believed && hostClaims_.count(connection)) adoptHost(connection);
        }
    }
    // The peer's presence carries its camera and microphone state. A missing value counts as on,
    // so a peer that sends neither is shown with its camera on and not muted.
    if (peerID_ && *member.clientId == *peerID_ && member.connectionId == peerConnection_ && !leaving) {
        latestPeerMedia_ = PeerMedia{*member.clientId, boolValue(data, "cameraOn", true), !boolValue(data, "micOn", true)};
        remoteCameraEnabled = latestPeerMedia_->camera;
        remoteMicrophoneMuted = latestPeerMedia_->muted;
    }
    changed();
}

} // namespace velmora
