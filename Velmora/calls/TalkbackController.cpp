/*
 * Passes one speaking turn at a time between a camera and its viewers through JSON messages on a
 * shared channel. A viewer's requestTurn() publishes a request; the source checks it in
 * handleRequest(), starts a receiver for a new turn and publishes the grant from turnStarted().
 * Request and turn ids tie later messages and callbacks to their turn, so late ones are dropped.
 * tick() sends the viewer's heartbeats and ends turns past their deadlines, and releaseTurn()
 * resets the turn state on either side. Nothing is published until attach() has bound a channel.
 */
#include "Velmora/calls/TalkbackController.h"

#include "Velmora/calls/CallIDs.h"
#include "Velmora/calls/MessageFields.h"
#include "Velmora/calls/TalkbackReceiver.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/PeerText.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cmath>

namespace velmora {

namespace {

using namespace messagefields;

const Clock::TimePoint distantPast{};
// The largest time the clock can express: now > distantFuture is never true, which is how a
// producer turn goes without a limit.
const Clock::TimePoint distantFuture = Clock::TimePoint::max();

} // namespace

bool TalkbackController::isUUID(const std::string& text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight digits fill indexes 0 to 7, so the first dash is at 8; each further group of four
        // puts the next dash five places on, at 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string TalkbackController::sanitized(const std::string& text, std::size_t limit)
{
    return cleanPeerText(text, limit);
}

std::shared_ptr<TalkbackController> TalkbackController::create(Role role, Environment environment, Clock& clock)
{
    return std::shared_ptr<TalkbackController>(new TalkbackController(role, std::move(environment), clock));
}

TalkbackController::TalkbackController(Role role, Environment environment, Clock& clock)
    : role_(role), environment_(std::move(environment)), clock_(clock)
{
    if (!environment_.isHeadphoneRoute) environment_.isHeadphoneRoute = [] { return velmora::isHeadphoneRoute(); };
    // Without a lease check no request counts as a producer's.
    if (!environment_.isLeaseHolder) environment_.isLeaseHolder = [](const std::string&, const std::string&) { return false; };
    if (!environment_.makeReceiver) {
        // Host and port are copied into the lambda, so the factory holds no reference to the
        // controller.
        const std::string host = environment_.mediaHost;
        const std::optional<int> port = environment_.mediaPort;
        environment_.makeReceiver = [host, port](const std::string& path) {
            TalkbackReceiver::Parts parts;
            parts.host = host;
            if (port) parts.port = *port;
            return TalkbackReceiver::create(path, std::move(parts));
        };
    }
}

TalkbackController::~TalkbackController()
{
    // No publish from a destructor: the channel may be half gone. Stop what runs (the tick
    // timer stops with attachment_).
    if (receiver_) receiver_->stop();
}

double TalkbackController::wallSeconds() const
{
    // Wall time, because the stamp is compared with the clock of another machine; deadlines stay
    // on clock_.now() through after().
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

Clock::TimePoint TalkbackController::after(double s) const { return clock_.now() + seconds(s); }

void TalkbackController::changed()
{
    if (onChange) onChange();
}

void TalkbackController::attach(std::shared_ptr<MessagingChannel> channel, const std::string& clientID)
{
    // Ends a turn from an earlier attachment while the old channel is still bound, so its closing
    // message can go out there.
    detach();
    attachment_.bind(weak_from_this(), std::move(channel));
    clientID_ = clientID;
    // Each attach switches the source's talkback back on, even after setEnabled(false).
    if (role_ == Role::source) setEnabled(true);
    ChannelAttachment::Listeners listeners;
    listeners.message = [this](const MessagingChannel::Received& message) { handle(message); };
    if (role_ == Role::viewer) {
        listeners.members = [this](const std::vector<MessagingChannel::Member>& members) { handleMembers(members); };
        listeners.presence = [this](const MessagingChannel::Member& member) { handlePresence(member); };
    }
    listeners.attached = [this] { setConnected(true); };
    listeners.detached = [this] { setConnected(false); };
    listeners.tick = [this] { tick(); };
    attachment_.listen(messageName, std::move(listeners), tickInterval, clock_);
    publishStatus();
}

void TalkbackController::detach()
{
    // Must come before the attachment is undone: publish() drops messages once there is no
    // channel.
    releaseTurn();
    attachment_.detach();
    sourceID_.reset();
    sourceConnection_.clear();
    available_ = false;
    changed();
}

void TalkbackController::setConnected(bool connected)
{
    if (connected) {
        // A lost connection cleared available_, so the viewer has to ask again; the source
        // announces itself without being asked.
        if (role_ == Role::viewer) publish("statusRequest", nlohmann::json::object());
        else publishStatus();
        return;
    }
    releaseTurn();
    available_ = false;
    changed();
}

void TalkbackController::setEnabled(bool enabled)
{
    // The turn ends before the new status goes out, so the holder gets its "ended" ahead of the
    // disabled status.
    if (!enabled) releaseTurn();
    enabled_ = enabled;
    publishStatus();
    changed();
}

void TalkbackController::publishStatus()
{
    if (role_ != Role::source) return;
    publish("status", {{"enabled", enabled_}});
}

void TalkbackController::publish(const std::string& action, nlohmann::json payload)
{
    MessagingChannel* channel = attachment_.channel();
    // Without a channel the message is dropped, not queued, so callers need not check first.
    if (!channel) return;
    payload["action"] = action;
    payload["ts"] = wallSeconds();
    channel->publish(messageName, payload);
}

void TalkbackController::handle(const MessagingChannel::Received& message)
{
    const nlohmann::json& data = message.data;
    if (!data.is_object()) return;
    // Messages without a sender id, and this client's own, are ignored.
    if (!message.clientId || *message.clientId == clientID_) return;
    auto ts = data.find("ts");
    if (ts == data.end() || !ts->is_number()) return;
    // The limit works both ways: a stamp 9 s old or 9 s ahead passes, one 10 s off is dropped.
    // Writing it as a negated "less than" also drops a NaN difference.
    if (!(std::fabs(wallSeconds() - ts->get<double>()) < freshness)) return;
    auto action = stringAt(data, "action");
    if (!action) return;
    if (role_ == Role::source) handleSource(data, *message.clientId, message.connectionId, *action);
    else handleViewer(data, *message.clientId, message.connectionId, *action);
}

void TalkbackController::handleSource(const nlohmann::json& data, const std::string& sender,
                                      const std::string& connection, const std::string& action)
{
    if (action == "statusRequest") {
        publishStatus();
        return;
    }
    if (action == "request") {
        handleRequest(data, sender, connection);
        return;
    }
    // The two actions above are open to anyone on the channel; from here on the sender must be the
    // current holder, on the same connection and naming the same request.
    if (!holder_ || sender != *holder_ || connection != holderConnection_ ||
        !optionalStringEquals(data, "request", requestID_))
        return;
    if (action == "release") {
        releaseTurn();
    } else if (action == "heartbeat") {
        if (!optionalStringEquals(data, "turn", turnID_)) return;
        // Counts from now and replaces the old deadline rather than adding to it: a heartbeat 0.5
        // s after a viewer's grant moves the deadline from 5 s to 3.5 s. With heartbeats every 0.5
        // s, several may be lost before the turn ends. maximumDeadline_ is left alone, so
        // heartbeats cannot stretch a viewer's turn past 30 s.
        deadline_ = after(heartbeatExtension);
    }
}

void TalkbackController::handleRequest(const nlohmann::json& data, const std::string& sender,
                                       const std::string& connection)
{
    const auto id = stringAt(data, "request");
    // A request without a well-formed id is dropped without a denial, as there is no valid id to
    // address the answer with.
    if (!id || !isUUID(*id)) return;
    // Only the operator lease's holder, on the connection it holds it with, may speak as the
    // producer; anyone else asking for it is served as a viewer.
    const bool asksProducer = optionalStringEquals(data, "role", std::string("producer"));
    const bool wantsProducer = asksProducer && environment_.isLeaseHolder(sender, connection);
    std::string role = "<missing>";
    // The role is the peer's own text, so it is cleaned and cut to 80 characters before it is
    // logged; a value that is not a string is logged as its JSON text.
    if (auto it = data.find("role"); it != data.end())
        role = sanitized(it->is_string() ? it->get<std::string>() : it->dump(), 80);
    log::line(strprintf("[Talkback producer-lease-v1] build=%s role=%s wantsProducer=%s",
                        environment_.buildVersion.empty() ? "?" : environment_.buildVersion.c_str(), role.c_str(),
                        wantsProducer ? "true" : "false"));

    const auto deny = [&] { publish("denied", {{"to", sender}, {"request", *id}}); };
    if (!enabled_) {
        deny();
        return;
    }
    if (holder_) {
        // A repeat of the request that already holds the turn gets the same turn id again instead
        // of a second turn.
        if (*holder_ == sender && requestID_ == id && turnID_) {
            // The holder's request from another connection gets no answer: a denial would
            // reach the holder as its own and end its turn.
            if (holderConnection_ != connection) return;
            // While the turn's audio still starts, the grant follows once it is ready.
            if (!starting_) publish("grant", {{"to", sender}, {"request", *id}, {"turn", *turnID_}});
            return;
        }
        // A producer displaces a viewer, but a running producer turn is kept even against another
        // producer. The holder asking with a new request id is judged here too.
        if (!wantsProducer || producerTurn_) {
            deny();
            return;
        }
        // Tells the displaced viewer "ended" while its ids are still stored. It also lifts the
        // microphone suppression, so it has to run before the new turn sets it below.
        releaseTurn();
    }

    const bool headphones = environment_.isHeadphoneRoute();
    // Without headphones the microphone would pick up the speaker's voice from the output, so it
    // is held for the turn.
    if (onMicrophoneSuppression) onMicrophoneSuppression(!headphones);

    // One fresh id names both the turn and its stream path, so two turns do not share a stream.
    const std::string turn = newUUIDString();
    auto receiver = environment_.makeReceiver("talkback/" + turn);
    std::weak_ptr<TalkbackController> weak = weak_from_this();
    // The first played buffer marks the turn as talking; later buffers post nothing.
    receiver->onAudio = [weak, turn, posted = std::make_shared<std::atomic<bool>>(false)] {
        // exchange() returns the previous value: false for the first buffer, which goes on to
        // post, and true for later ones. The flag is behind a shared pointer so copies of the
        // callback share it.
        if (posted->exchange(true)) return;
        MainQueue::post([weak, turn] {
            if (auto self = weak.lock()) self->markTalking(turn);
        });
    };
    receiver->onRouteChange = [weak, turn] {
        if (auto self = weak.lock()) self->endOnRouteChange(turn);
    };
    // The turn is held from now on; it is granted once its audio has started (the output's
    // start asks the sound server, off this thread). A release meanwhile stops the receiver,
    // and its late report is then ignored.
    receiver_ = receiver;
    holder_ = sender;
    holderConnection_ = connection;
    requestID_ = id;
    turnID_ = turn;
    producerTurn_ = wantsProducer;
    starting_ = true;
    // Already set while the audio starts, so tick() ends a turn whose receiver does not report in
    // time: 3 s for a producer, 5 s for a viewer.
    deadline_ = after(wantsProducer ? producerFirstDeadline : viewerFirstDeadline);
    maximumDeadline_ = wantsProducer ? distantFuture : after(viewerTurnLimit);
    // Built after producerTurn_ is set, because cameraStatusText() reads it. An unnamed viewer
    // without headphones gives "Viewer · Talkback · Camera mic held".
    const std::string status = cameraStatusText(data) + (headphones ? "" : " · Camera mic held");
    // Started last: turnStarted() accepts the report only if starting_, turnID_, holder_ and
    // requestID_ are already in place.
    receiver->start([weak, turn, status](Result<void> started) {
        if (auto self = weak.lock()) self->turnStarted(turn, status, std::move(started));
    });
}

void TalkbackController::turnStarted(const std::string& turn, const std::string& status, Result<void> started)
{
    if (!starting_ || turnID_ != turn || !holder_ || !requestID_) return; // released meanwhile
    starting_ = false;
    if (!started.ok()) {
        // Nothing was granted: the asker gets a denial, not an end.
        const std::string to = *holder_;
        const std::string request = *requestID_;
        // With holder_ empty releaseTurn() publishes no "ended". It also clears status_, so the
        // error text is set after it.
        holder_.reset();
        requestID_.reset();
        releaseTurn();
        publish("denied", {{"to", to}, {"request", request}});
        status_ = started.error().message;
        changed();
        return;
    }
    // The limits start again at the grant, so start-up time is not charged to the speaker: if the
    // audio took 2 s, a viewer's turn may last until 32 s after the request.
    deadline_ = after(producerTurn_ ? producerFirstDeadline : viewerFirstDeadline);
    maximumDeadline_ = producerTurn_ ? distantFuture : after(viewerTurnLimit);
    status_ = status;
    changed();
    publish("grant", {{"to", *holder_}, {"request", *requestID_}, {"turn", turn}});
}

std::string TalkbackController::cameraStatusText(const nlohmann::json& data) const
{
    std::string name;
    if (producerTurn_) name = "Producer";
    else if (auto given = stringAt(data, "name")) name = sanitized(*given, 40);
    else name = "Viewer";
    return name + " · Talkback";
}

void TalkbackController::markTalking(const std::string& turn)
{
    // The callback was posted from another thread and may arrive after its turn has ended or a new
    // one has begun.
    if (turnID_ != turn || isTalking_) return;
    isTalking_ = true;
    changed();
}

void TalkbackController::endOnRouteChange(const std::string& turn)
{
    if (turnID_ == turn) releaseTurn();
}

void TalkbackController::handleMembers(const std::vector<MessagingChannel::Member>& members)
{
    const MessagingChannel::Member* camera = nullptr;
    for (const auto& member : members) {
        if (!member.data || !member.data->is_object() || !optionalStringEquals(*member.data, "role", std::string("camera")))
            continue;
        // The camera already found stays while it is present.
        if (sourceID_ && member.clientId == sourceID_ && member.connectionId == sourceConnection_) {
            camera = &member;
            break;
        }
        // The first camera listed is the fallback. If A is known and the list is B, A, then B is
        // noted first, A replaces it and the loop stops.
        if (!camera) camera = &member;
    }
    // With no camera listed both fields are cleared, and handleViewer() then ignores every message
    // until one is found.
    sourceID_ = camera ? camera->clientId : std::nullopt;
    sourceConnection_ = camera ? camera->connectionId : std::string();
    publish("statusRequest", nlohmann::json::object());
}

void TalkbackController::handlePresence(const MessagingChannel::Member& member)
{
    if (!member.data || !member.data->is_object() ||
        !optionalStringEquals(*member.data, "role", std::string("camera")))
        return;
    const bool isSource = member.clientId == sourceID_ && member.connectionId == sourceConnection_;
    if (member.event == MessagingChannel::Member::Event::leave) {
        if (!isSource) return;
        releaseTurn();
        available_ = false;
        // Forgetting the source lets the next "camera" presence be accepted; while it is set,
        // others are turned away below.
        sourceID_.reset();
        sourceConnection_.clear();
        changed();
        return;
    }
    // Another "camera" while ours is present is not believed: it could end or deny our turns.
    if (sourceID_ && !isSource) return;
    sourceID_ = member.clientId;
    sourceConnection_ = member.connectionId;
    publish("statusRequest", nlohmann::json::object());
}

void TalkbackController::handleViewer(const nlohmann::json& data, const std::string& sender,
                                      const std::string& connection, const std::string& action)
{
    if (!sourceID_ || sender != *sourceID_ || connection != sourceConnection_) return;
    if (action == "status") {
        auto enabled = data.find("enabled");
        // A missing or non-boolean "enabled" counts as switched off.
        available_ = enabled != data.end() && enabled->is_boolean() && enabled->get<bool>();
        if (!available_) releaseTurn();
        changed();
        return;
    }
    // A status is meant for all viewers; the answers below must name this client and its current
    // request, so an answer to an earlier request cannot touch a newer one.
    if (!optionalStringEquals(data, "to", clientID_) || !optionalStringEquals(data, "request", requestID_)) return;
    if (action == "denied") {
        releaseTurn();
        // Set after releaseTurn(), which clears status_.
        status_ = "Talkback unavailable or someone else is talking.";
        changed();
    } else if (action == "ended") {
        releaseTurn();
    } else if (action == "grant") {
        auto turn = stringAt(data, "turn");
        // A grant counts only while the key is held and no turn is stored, so one arriving after
        // the key was let go, or a repeated one, changes nothing.
        if (!isPressed_ || turnID_ || !turn || !isUUID(*turn)) return;
        turnID_ = *turn;
        maximumDeadline_ = after(viewerTurnLimit);
        deadline_ = after(viewerFirstDeadline);
        changed();
    }
}

void TalkbackController::requestTurn(const std::string& name, bool producer)
{
    // One request at a time: until releaseTurn() clears requestID_, further calls do nothing.
    if (role_ != Role::viewer || !attachment_.channel() || requestID_) return;
    name_ = name;
    isPressed_ = true;
    requestID_ = newUUIDString();
    // If no grant comes within 5 s, tick() gives the request up and publishes its release.
    deadline_ = after(viewerFirstDeadline);
    maximumDeadline_ = after(viewerTurnLimit);
    publish("request", {{"request", *requestID_}, {"role", producer ? "producer" : "viewer"}, {"name", name_}});
    changed();
}

void TalkbackController::setPressed(bool pressed)
{
    // Letting go does not end the turn here: tick() stops the heartbeats and releases once
    // deadline_ has passed, while releaseTurn() ends it at once.
    isPressed_ = pressed;
    changed();
}

void TalkbackController::tick()
{
    if (!requestID_) return;
    const auto now = clock_.now();
    if (role_ == Role::viewer && isPressed_ && turnID_) {
        publish("heartbeat", {{"request", *requestID_}, {"turn", *turnID_}});
        if (now > maximumDeadline_) releaseTurn();
        else if (!isTalking_ && now > deadline_) releaseTurn();
        return;
    }
    // Reached by the source and by a viewer that is still waiting or has let go. The comparison is
    // strict, so a tick exactly on the deadline still keeps the turn.
    if (now > deadline_) releaseTurn();
    else if (role_ == Role::source && now > maximumDeadline_) releaseTurn();
}

void TalkbackController::releaseTurn()
{
    // Read before the fields are cleared, so releasing when nothing was held does not call
    // onChange.
    const bool hadTurn = requestID_ || holder_ || turnID_ || receiver_ || isTalking_ || isPressed_ || status_;
    if (role_ == Role::viewer && requestID_) {
        // Published before the resets because the message carries the ids; a request not yet
        // granted goes out with an empty turn.
        publish("release", {{"request", *requestID_}, {"turn", turnID_.value_or("")}});
    } else if (role_ == Role::source && holder_) {
        publish("ended", {{"to", *holder_}, {"request", requestID_.value_or("")}, {"turn", turnID_.value_or("")}});
    }
    requestID_.reset();
    holder_.reset();
    holderConnection_.clear();
    turnID_.reset();
    producerTurn_ = false;
    starting_ = false;
    isPressed_ = false;
    isTalking_ = false;
    status_.reset();
    deadline_ = distantPast;
    maximumDeadline_ = distantPast;
    // Moved out first, so receiver_ is already empty should stop() lead back into this controller.
    if (auto receiver = std::move(receiver_)) receiver->stop();
    // Both suppressions are lifted on each release, whether or not a turn was held, so the owner's
    // handlers must accept a repeated false.
    if (onMonitorSuppression) onMonitorSuppression(false);
    if (onMicrophoneSuppression) onMicrophoneSuppression(false);
    if (hadTurn) changed();
}

} // namespace velmora
