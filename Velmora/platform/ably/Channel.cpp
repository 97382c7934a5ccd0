/*
 * Runs one channel as a state machine driven by the caller, by protocol messages from the service
 * and by changes of the connection. State changes go through setState(), which settles waiting
 * attach and detach callbacks, then informs presence, then the state listeners. A request that
 * cannot be sent yet stays recorded as the attaching or detaching state, and onConnectionState()
 * sends it once connected. One timer limits an outstanding request, a second one retries a
 * suspended channel. The stream serial outlives detaches, so the next attach carries it.
 */
#include "Velmora/platform/ably/Channel.h"

#include "Velmora/platform/ably/DataEncoding.h"
#include "Velmora/platform/ably/Presence.h"
#include "base/Log.h"

namespace velmora::ably {
namespace {

// With both timeouts, an unanswered attach sent at 0 s suspends the channel at 10 s and is tried
// again at 25 s if the connection is up.
constexpr Clock::Duration channelRequestTimeout = std::chrono::seconds(10);
// How long a channel that could not attach waits before trying again.
constexpr Clock::Duration channelRetryTimeout = std::chrono::seconds(15);

} // namespace

// presence_ is declared last in the class, so the other members are already built when Presence
// receives the reference to this channel, and it is destroyed before them.
Channel::Channel(std::string name, std::weak_ptr<Connection> connection, std::weak_ptr<void> alive, Clock& clock)
    : name_(std::move(name)), connection_(std::move(connection)), alive_(std::move(alive)), clock_(clock),
      presence_(std::make_unique<Presence>(*this))
{
}

// Defined here because the header only forward-declares Presence, and unique_ptr needs the full
// type to delete it.
Channel::~Channel() = default;

const char* Channel::stateName(State state)
{
    // Indexed by the enum's value, so the order must match State: attached is 2 and gives
    // "attached".
    static const char* const names[] = {"initialized", "attaching", "attached", "detaching",
                                        "detached",    "suspended", "failed"};
    return names[static_cast<int>(state)];
}

ListenerId Channel::on(StateCallback callback) { return stateListeners_.add(std::nullopt, std::move(callback)); }
ListenerId Channel::on(State state, StateCallback callback) { return stateListeners_.add(state, std::move(callback)); }
void Channel::off(ListenerId id) { stateListeners_.remove(id); }

// Waiting callbacks are dropped, not called. With connection_ empty afterwards, attach(), detach()
// and publish() return early without running their `done`. The timers must go because their
// callbacks hold a plain `this`.
void Channel::invalidate()
{
    requestTimer_.reset();
    retryTimer_.reset();
    attachWaiters_.clear();
    detachWaiters_.clear();
    stateListeners_.clear();
    messageListeners_.clear();
    presence_->invalidate();
    connection_.reset();
}

void Channel::attach(Completion done)
{
    if (!connection_.lock()) return; // the client is gone: nothing will answer
    if (state_ == State::attached) {
        complete(alive_, done, std::nullopt);
        return;
    }
    if (done) attachWaiters_.push_back(std::move(done));
    // A call made while attaching only joins the waiters, so one request answers them all.
    if (state_ != State::attaching) requestAttach();
}

void Channel::requestAttach()
{
    auto connection = connection_.lock();
    if (!connection) return;
    // A new attempt replaces a retry still pending from an earlier suspension.
    retryTimer_.reset();
    switch (connection->state()) {
    case Connection::State::connected:
        setState(State::attaching);
        sendAttach();
        break;
    case Connection::State::initialized:
    case Connection::State::connecting:
    case Connection::State::disconnected:
        setState(State::attaching); // sent once connected
        break;
    // From here down the attach cannot go ahead, and setState() fails the waiters attach() has
    // just queued. Suspended is the milder outcome: the channel attaches again when the connection
    // returns.
    case Connection::State::suspended:
        setState(State::suspended, makeError(80002, "Connection suspended"));
        break;
    case Connection::State::closing:
    case Connection::State::closed:
        setState(State::detached, makeError(80017, "Connection closed"));
        break;
    case Connection::State::failed:
        setState(State::failed, connection->errorReason().value_or(makeError(80000, "Connection failed")));
        break;
    }
}

void Channel::sendAttach()
{
    auto connection = connection_.lock();
    auto attach = ProtocolMessage::of(ProtocolMessage::Action::attach, name_);
    attach.channelSerial = channelSerial_;
    // If nothing was sent, no timeout is armed; the channel stays attaching until the connection
    // next reports connected.
    if (!connection || !connection->sendNow(attach)) return;
    requestTimer_ = Timer::onMain(channelRequestTimeout, false, [this] {
        if (state_ != State::attaching) return;
        // Suspended rather than failed, so that the retry timer gets armed.
        setState(State::suspended, makeError(90007, "Channel attach timed out"));
    }, clock_);
}

// Detaching a channel that is not attached succeeds at once, a failed one reports an error, and a
// repeated call joins the detach under way.
void Channel::detach(Completion done)
{
    if (!connection_.lock()) return;
    switch (state_) {
    case State::initialized:
    case State::detached: complete(alive_, done, std::nullopt); return;
    case State::failed: complete(alive_, done, makeError(90001, "Channel failed")); return;
    case State::detaching:
        if (done) detachWaiters_.push_back(std::move(done));
        return;
    default: break;
    }
    // Queued before the state changes, because the unconnected path below reaches detached, and
    // settles the waiters, within this call.
    if (done) detachWaiters_.push_back(std::move(done));
    auto connection = connection_.lock();
    if (connection->state() == Connection::State::connected) {
        setState(State::detaching);
        sendDetach();
    } else {
        // No service can answer without a connection, so the detach is settled locally.
        setState(State::detached);
    }
}

void Channel::sendDetach()
{
    auto connection = connection_.lock();
    if (!connection || !connection->sendNow(ProtocolMessage::of(ProtocolMessage::Action::detach, name_)))
        return;
    requestTimer_ = Timer::onMain(channelRequestTimeout, false, [this] {
        // A missing answer still ends in detached, so detach waiters are told of success while
        // errorReason_ keeps the timeout.
        if (state_ == State::detaching) setState(State::detached, makeError(90007, "Channel detach timed out"));
    }, clock_);
}

// Publishing does not attach the channel and does not require it to be attached: only failed and
// suspended are refused here, and in other states the connection takes over the frame and `done`.
void Channel::publish(const std::string& name, const nlohmann::json& data, Completion done)
{
    auto connection = connection_.lock();
    if (!connection) return;
    if (state_ == State::failed || state_ == State::suspended) {
        complete(alive_, done, makeError(90001, std::string("Channel is ") + stateName(state_) + ", message not sent"));
        return;
    }
    auto encoded = DataEncoding::encode(data);
    Message message;
    message.name = name;
    message.data = std::move(encoded.data);
    message.encoding = std::move(encoded.encoding);
    auto frame = ProtocolMessage::of(ProtocolMessage::Action::message, name_);
    frame.messages.push_back(std::move(message));
    connection->send(std::move(frame), std::move(done));
}

ListenerId Channel::subscribe(MessageCallback callback)
{
    // Registered before attaching, so that no message arriving after the attach can miss the
    // listener. Removing it later does not detach the channel.
    const ListenerId id = messageListeners_.add(std::nullopt, std::move(callback));
    attach();
    return id;
}

ListenerId Channel::subscribe(const std::string& name, MessageCallback callback)
{
    const ListenerId id = messageListeners_.add(name, std::move(callback));
    attach();
    return id;
}

void Channel::unsubscribe(ListenerId id) { messageListeners_.remove(id); }
void Channel::unsubscribeAll() { messageListeners_.clear(); }

void Channel::onProtocolMessage(const ProtocolMessage& message)
{
    using A = ProtocolMessage::Action;
    switch (message.action) {
    case A::attached: onAttached(message); break;
    case A::detached: onDetached(message); break;
    case A::message: onMessages(message); break;
    case A::presence:
        // Presence frames advance the stored serial; sync frames below leave it untouched.
        if (!message.channelSerial.empty()) channelSerial_ = message.channelSerial;
        presence_->onPresence(message, false);
        break;
    case A::sync: presence_->onPresence(message, true); break;
    // Failed is lasting: a returning connection does not revive the channel, but a new attach()
    // can.
    case A::error:
        requestTimer_.reset();
        setState(State::failed, message.error ? toError(*message.error) : makeError(90000, "Channel error"));
        break;
    default: break;
    }
}

void Channel::onAttached(const ProtocolMessage& message)
{
    if (!message.channelSerial.empty()) channelSerial_ = message.channelSerial;
    if (state_ == State::detaching) return; // the DETACHED that follows settles it
    const bool resumed = message.hasFlag(ProtocolMessage::resumed);
    const auto reason = message.error ? std::optional<Error>(toError(*message.error)) : std::nullopt;
    if (state_ == State::attached) {
        // Continuity held, so there is nothing for listeners or presence to catch up on.
        if (resumed) return;
        // The service attached again by itself (a lost continuity): messages may be missing and
        // its presence starts over. Say so as an attach that did not resume, so that callers
        // catch up, and resynchronise presence.
        if (reason) errorReason_ = reason;
        log::verbose("[Ably] channel " + name_ + " attached again without continuity");
        // Notifies directly instead of through setState(), as the state does not change and no
        // waiter needs settling.
        stateListeners_.notify(StateChange{State::attached, State::attached, reason, false}, State::attached);
        presence_->onAttached(message.hasFlag(ProtocolMessage::hasPresence), false);
        return;
    }
    requestTimer_.reset();
    setState(State::attached, reason, resumed);
    presence_->onAttached(message.hasFlag(ProtocolMessage::hasPresence), resumed);
}

// The meaning depends on what was under way: the answer to a detach, a refused attach that will be
// retried, or an unrequested detach. In the remaining states it changes nothing.
void Channel::onDetached(const ProtocolMessage& message)
{
    requestTimer_.reset();
    const auto reason = message.error ? std::optional<Error>(toError(*message.error)) : std::nullopt;
    switch (state_) {
    case State::detaching: setState(State::detached, reason); break;
    case State::attaching:
        setState(State::suspended, reason.value_or(makeError(90001, "Channel attach refused")));
        break;
    case State::attached:
        // Detached by the service: attach again.
        setState(State::attaching, reason);
        sendAttach();
        break;
    default: break;
    }
}

void Channel::onMessages(const ProtocolMessage& message)
{
    // Checked before the serial is stored, so messages dropped here do not move the position sent
    // with the next attach.
    if (state_ != State::attached) return;
    if (!message.channelSerial.empty()) channelSerial_ = message.channelSerial;
    for (std::size_t i = 0; i < message.messages.size(); ++i) {
        const Message m = DataEncoding::received(message, i, message.messages[i]);
        messageListeners_.notify(m, m.name);
    }
}

// Each case touches only the states it concerns, so an initialized, detached or failed channel
// stays as it is through connection changes.
void Channel::onConnectionState(Connection::State current, const std::optional<Error>& reason)
{
    using C = Connection::State;
    switch (current) {
    case C::connected:
        if (state_ == State::attaching || state_ == State::suspended) {
            setState(State::attaching);
            sendAttach();
        } else if (state_ == State::detaching) {
            // A detach interrupted by a lost connection kept its state but lost its timer; it is
            // sent again here with a new one.
            sendDetach();
        }
        break;
    case C::disconnected:
        // Attach again once connected, and report it as a new "attached".
        requestTimer_.reset();
        if (state_ == State::attached) setState(State::attaching, reason);
        break;
    case C::suspended:
        requestTimer_.reset();
        if (state_ == State::attached || state_ == State::attaching) setState(State::suspended, reason);
        break;
    case C::closing:
    case C::closed:
        requestTimer_.reset();
        if (state_ == State::attached || state_ == State::attaching || state_ == State::suspended ||
            state_ == State::detaching)
            setState(State::detached, reason);
        break;
    case C::failed:
        requestTimer_.reset();
        if (state_ != State::initialized && state_ != State::detached)
            setState(State::failed, reason.value_or(makeError(80000, "Connection failed")));
        break;
    default: break;
    }
}

void Channel::setState(State state, std::optional<Error> reason, bool resumed)
{
    const State previous = state_;
    state_ = state;
    // A change without a reason keeps the old one, so errorReason() can still return an earlier
    // error after a successful attach.
    if (reason) errorReason_ = reason;
    log::verbose("[Ably] channel " + name_ + " " + stateName(previous) + " -> " + stateName(state));
    if (state == State::suspended) {
        retryTimer_ = Timer::onMain(channelRetryTimeout, false, [this] {
            auto connection = connection_.lock();
            // If the connection is not up by then, the retry does nothing and onConnectionState()
            // attaches once it is.
            if (state_ == State::suspended && connection && connection->state() == Connection::State::connected)
                requestAttach();
        }, clock_);
    }
    // Waiters hear of the outcome before the state event listeners.
    if (state == State::attached) finishWaiters(attachWaiters_, std::nullopt);
    // Detached is success for those who asked to detach and failure for those still waiting to
    // attach: detach() during an attach gives the first no error and the second 90001 when no
    // other reason came.
    if (state == State::detached) finishWaiters(detachWaiters_, std::nullopt);
    if (state == State::failed || state == State::suspended || state == State::detached) {
        const Error error = reason.value_or(makeError(90001, std::string("Channel ") + stateName(state)));
        finishWaiters(attachWaiters_, error);
        if (state != State::detached) finishWaiters(detachWaiters_, error);
    }
    presence_->onChannelState(state, reason);
    // Comes last because it moves `reason` away, which presence still needed above.
    stateListeners_.notify(StateChange{previous, state, std::move(reason), resumed}, state);
}

void Channel::finishWaiters(std::vector<Completion>& waiters, const std::optional<Error>& error)
{
    // The list is emptied before any callback is handed on, so a waiter added meanwhile waits for
    // the next outcome.
    auto taken = std::move(waiters);
    waiters.clear();
    for (auto& done : taken) complete(alive_, done, error);
}

} // namespace velmora::ably
