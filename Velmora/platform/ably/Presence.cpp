/*
 * Keeps the members of one channel and sends this client's own presence. Incoming events go
 * through put and remove, which change the member map and notify listeners; a SYNC is framed by
 * startSync and endSync, and its end answers the waiting get calls. Outgoing messages are sent at
 * once when attached or queued until the attach, and the data last accepted is kept so that
 * enterAgain can restore it. Deferred work checks the channel's alive token before it touches this
 * object.
 */
#include "Velmora/platform/ably/Presence.h"

#include "Velmora/platform/ably/DataEncoding.h"
#include "base/Log.h"

#include <algorithm>

namespace velmora::ably {

Presence::Presence(Channel& channel) : channel_(channel) {}

// Drops waiting get callbacks, queued messages with their completions, and listeners, without
// calling any of them.
void Presence::invalidate()
{
    getWaiters_.clear();
    queued_.clear();
    listeners_.clear();
}

void Presence::enter(const nlohmann::json& data, Completion done) { send(PresenceMessage::Action::enter, data, std::move(done)); }
void Presence::update(const nlohmann::json& data, Completion done) { send(PresenceMessage::Action::update, data, std::move(done)); }
void Presence::leave(const nlohmann::json& data, Completion done) { send(PresenceMessage::Action::leave, data, std::move(done)); }

void Presence::send(PresenceMessage::Action action, const nlohmann::json& data, Completion done)
{
    auto connection = channel_.connection();
    if (!connection) return;
    const auto& alive = channel_.alive();
    const std::string& clientId = connection->options().clientId;
    // Neither value names one particular member. Refused before a serial is taken, so the record
    // of what the service holds is unchanged.
    if (clientId.empty() || clientId == "*") {
        complete(alive, done, makeError(91000, "Presence needs a client id"));
        return;
    }
    auto encoded = DataEncoding::encode(data);
    PresenceMessage message;
    message.action = action;
    message.clientId = clientId;
    message.data = std::move(encoded.data);
    message.encoding = std::move(encoded.encoding);
    auto frame = ProtocolMessage::of(ProtocolMessage::Action::presence, channel_.name());
    frame.presence.push_back(std::move(message));

    // What the service holds of this client: a leave lets go of it once on its way; an enter or
    // update is held once the service accepted it (one it refused is not entered again after
    // an attach: its caller heard of the refusal, and retrying is the caller's).
    const std::uint64_t serial = ++sent_;
    // Runs only in branches that send or queue, and before `done` is moved there, because it
    // replaces `done` with a wrapper that records the answer and then calls the original.
    const auto intend = [&] {
        if (action == PresenceMessage::Action::leave) {
            own_.reset();
            heldFrom_ = serial;
            return;
        }
        ++unanswered_;
        done = [this, alive = channel_.alive(), serial, data, done = std::move(done)](const std::optional<Error>& error) {
            if (alive.lock()) {
                --unanswered_;
                // Answers can come after a later message has settled the matter: enter is 1, leave
                // is 2 and sets heldFrom_ to 2, so a late acceptance of 1 fails 1 > 2 and own_
                // stays empty.
                if (!error && serial > heldFrom_) {
                    own_ = data;
                    heldFrom_ = serial;
                }
            }
            if (done) done(error);
        };
    };
    using S = Channel::State;
    switch (channel_.state()) {
    case S::attached:
        intend();
        // Tells the check posted by onAttached that this message already says what the client is
        // now.
        announcedSinceAttach_ = true;
        connection->send(std::move(frame), std::move(done));
        return;
    case S::attaching:
        // Counted as unanswered from the moment it is queued, not from when it is sent.
        intend();
        queued_.push_back({std::move(frame), std::move(done)});
        return;
    case S::initialized:
    case S::detached:
        // Does not attach just to leave; the break leads to the error below, so `done` hears that
        // presence was unavailable.
        if (action == PresenceMessage::Action::leave) {
            own_.reset(); // nothing to leave, and nothing to enter again
            heldFrom_ = serial;
            break;
        }
        intend();
        queued_.push_back({std::move(frame), std::move(done)});
        // Attached only after queuing, so the message is in place when onAttached flushes the
        // queue.
        channel_.attach(); // entering attaches the channel
        return;
    // Other states, such as suspended, failed or detaching, refuse the message and leave own_ as
    // it is.
    default: break;
    }
    complete(alive, done,
             makeError(91001, std::string("Presence unavailable while the channel is ") + Channel::stateName(channel_.state())));
}

ListenerId Presence::subscribe(EventCallback callback)
{
    // The listener is added before the attach, so it is there for the events the attach brings.
    const ListenerId id = listeners_.add(std::nullopt, std::move(callback));
    channel_.attach();
    return id;
}

ListenerId Presence::subscribe(PresenceMessage::Action action, EventCallback callback)
{
    const ListenerId id = listeners_.add(action, std::move(callback));
    channel_.attach();
    return id;
}

void Presence::unsubscribe(ListenerId id) { listeners_.remove(id); }
void Presence::unsubscribeAll() { listeners_.clear(); }

void Presence::get(MembersCallback callback)
{
    if (!callback || !channel_.connection()) return;
    using S = Channel::State;
    const auto state = channel_.state();
    if (state == S::failed || state == S::suspended) {
        MainQueue::post([alive = channel_.alive(), callback, state] {
            if (alive.lock())
                callback({}, makeError(91001, std::string("Presence unavailable while the channel is ") +
                                                  Channel::stateName(state)));
        });
        return;
    }
    // Queued first in every case, so syncComplete is the one place that answers with members.
    // Attached but still syncing, the callback simply waits for endSync.
    getWaiters_.push_back(std::move(callback));
    if (state == S::attached && inSync_) syncComplete();
    else if (state != S::attached) channel_.attach();
}

void Presence::onAttached(bool hasPresence, bool resumed)
{
    if (hasPresence) {
        startSync();
    } else {
        // Nobody is present: everyone we knew of has left.
        std::vector<PresenceMessage> gone;
        // Collected into a copy first, because remove erases from members_ and would upset a loop
        // over it.
        for (const auto& [key, member] : members_) gone.push_back(member);
        for (const auto& member : gone) remove(member, true);
        syncComplete();
    }
    // Presence waiting for the attach, or sent by the attach's listeners (they run next, from
    // the main queue), says what this client is now; without it, a service that did not keep
    // this client's presence gets it again, once.
    if (queued_.empty() && !resumed) {
        announcedSinceAttach_ = false;
        MainQueue::post([alive = channel_.alive(), this] {
            if (alive.lock() && !announcedSinceAttach_ && channel_.state() == Channel::State::attached) enterAgain();
        });
    }
    // Comes after the test above, which needs to see the queue before it is emptied here.
    flushQueued();
}

void Presence::enterAgain()
{
    auto connection = channel_.connection();
    // An enter or update still unanswered goes to the service again with the connection's
    // other messages, and its answer says what the service holds.
    if (!own_ || !connection || unanswered_ > 0) return;
    auto encoded = DataEncoding::encode(*own_);
    PresenceMessage message;
    message.action = PresenceMessage::Action::enter;
    message.clientId = connection->options().clientId;
    message.data = std::move(encoded.data);
    message.encoding = std::move(encoded.encoding);
    auto frame = ProtocolMessage::of(ProtocolMessage::Action::presence, channel_.name());
    frame.presence.push_back(std::move(message));
    // The name is copied so that the answer needs nothing of this object. A refusal is only
    // logged: own_ stays, and the next attach that does not resume tries again.
    const std::string name = channel_.name();
    connection->send(std::move(frame), [name](const std::optional<Error>& error) {
        if (error)
            log::line("[Ably] presence on " + name + " not entered again: " + std::to_string(error->code) + " " +
                      error->message);
    });
}

void Presence::startSync()
{
    syncInProgress_ = true;
    inSync_ = false;
    residual_.clear();
    // Every known member is suspect until put strikes it off: with a, b and c known and a SYNC
    // naming a and c, b is left over and endSync reports it as gone.
    for (const auto& [key, member] : members_) residual_.push_back(key);
}

void Presence::endSync()
{
    // Members the SYNC did not mention have left while we were away.
    for (const auto& key : residual_) {
        // The key can be missing here, when a leave arrived during the SYNC and already removed
        // the member.
        auto it = members_.find(key);
        if (it != members_.end()) remove(it->second, true);
    }
    residual_.clear();
    syncInProgress_ = false;
    syncComplete();
}

void Presence::syncComplete()
{
    inSync_ = true;
    std::vector<PresenceMessage> members;
    for (const auto& [key, member] : members_) members.push_back(member);
    // The list is taken over whole, and each waiter gets its own copy of the members as they are
    // now; changes before the posted call runs do not show in it.
    auto waiters = std::move(getWaiters_);
    getWaiters_.clear();
    for (auto& callback : waiters) {
        MainQueue::post([alive = channel_.alive(), callback, members] {
            if (alive.lock()) callback(members, std::nullopt);
        });
    }
}

void Presence::onPresence(const ProtocolMessage& frame, bool isSync)
{
    bool lastPage = false;
    if (isSync) {
        // "<sync id>:<cursor>"; an empty cursor ends the SYNC.
        const auto colon = frame.channelSerial.find(':');
        // "abc:5" has text after the colon, so more pages follow; "abc:" ends the SYNC, and so
        // does a serial without a colon, which is a SYNC of one page.
        lastPage = colon == std::string::npos || colon + 1 == frame.channelSerial.size();
        // Pages after the first must not start over, or members already confirmed would become
        // suspect again.
        if (!syncInProgress_) startSync();
    }
    for (std::size_t i = 0; i < frame.presence.size(); ++i) {
        const PresenceMessage p = DataEncoding::received(frame, i, frame.presence[i]);
        switch (p.action) {
        case PresenceMessage::Action::enter:
        case PresenceMessage::Action::update:
        case PresenceMessage::Action::present: put(p); break;
        case PresenceMessage::Action::leave: remove(p, false); break;
        case PresenceMessage::Action::absent: break;
        }
    }
    if (isSync && lastPage) endSync();
}

void Presence::put(const PresenceMessage& message)
{
    const std::string key = message.memberKey();
    PresenceMessage member = message;
    // The stored copy says "present", as get promises, while listeners below receive the action
    // that actually arrived.
    member.action = PresenceMessage::Action::present;
    members_[key] = std::move(member);
    residual_.erase(std::remove(residual_.begin(), residual_.end(), key), residual_.end());
    listeners_.notify(message, message.action);
}

void Presence::remove(const PresenceMessage& message, bool synthesized)
{
    auto it = members_.find(message.memberKey());
    // A leave for an unknown or already removed member raises no event.
    if (it == members_.end()) return;
    // With no leave message from the service, the event carries the member's last known data.
    // Copied before the erase, since `message` may refer to the very entry being erased.
    PresenceMessage event = synthesized ? it->second : message;
    event.action = PresenceMessage::Action::leave;
    members_.erase(it);
    listeners_.notify(event, event.action);
}

void Presence::flushQueued()
{
    auto connection = channel_.connection();
    // Taken out of the member first, so anything queued during the sends does not disturb the
    // loop.
    auto queued = std::move(queued_);
    queued_.clear();
    for (auto& q : queued) {
        if (connection) connection->send(std::move(q.message), std::move(q.done));
    }
}

void Presence::onChannelState(Channel::State state, const std::optional<Error>& reason)
{
    using S = Channel::State;
    if (state == S::attached) return;
    // Until the next attach and its SYNC, the member list may be stale, so get has to wait.
    inSync_ = false;
    // In the other states, such as attaching, queued messages and get callbacks keep waiting;
    // these three end the wait with an error.
    if (state == S::detached || state == S::failed || state == S::suspended) {
        const Error error = reason.value_or(makeError(91001, std::string("Channel ") + Channel::stateName(state)));
        for (auto& q : queued_) complete(channel_.alive(), q.done, error);
        queued_.clear();
        for (auto& callback : getWaiters_) {
            MainQueue::post([alive = channel_.alive(), callback, error] {
                if (alive.lock()) callback({}, error);
            });
        }
        getWaiters_.clear();
        // Suspended is left out: own_ survives it and is entered again after a later attach that
        // did not resume.
        if (state == S::detached || state == S::failed) { // left with the channel
            own_.reset();
            // Makes every answer still open too late: with sent_ at 4, even serial 4 is not
            // greater than heldFrom_.
            heldFrom_ = sent_;
        }
        // Cleared without leave events. After failed or suspended the members stay, so a later
        // attach can report who has gone.
        if (state == S::detached) {
            members_.clear();
            residual_.clear();
            syncInProgress_ = false;
        }
    }
}

} // namespace velmora::ably
