/*
 * Keeps a presence entry in step with the streaming state by comparing what is wanted with what
 * the link last confirmed. update() derives the tenant from the transport path, has connect() open
 * or reuse the link, stores the wanted data and calls send(). send() keeps one request out at a
 * time; its answer either records the confirmation and calls send() again, or schedules a retry.
 * leave() closes the link and raises generation_, which makes callbacks from the earlier link do
 * nothing.
 */
#include "Velmora/control/TransportPresenceEmitter.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "base/Log.h"

namespace velmora {

TransportPresenceEmitter::TransportPresenceEmitter(std::string key, TransportPresenceLinkFactory makeLink, Clock& clock)
    : key_(std::move(key)), makeLink_(std::move(makeLink)), clock_(clock)
{
}

TransportPresenceEmitter::~TransportPresenceEmitter()
{
    if (link_) link_->close(entered_);
}

// Returns the first non-empty piece: for "//acme/cam" the two leading slashes are stepped over and
// "acme" is cut from 2 to 6. An empty path or one of slashes only gives none.
std::optional<std::string> TransportPresenceEmitter::tenant(const std::string& path)
{
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) return path.substr(start, end - start);
        start = end + 1;
    }
    return std::nullopt;
}

void TransportPresenceEmitter::update(const Update& u)
{
    const std::optional<std::string> tenantName = u.transportPath ? tenant(*u.transportPath) : std::nullopt;
    if (u.controlRoom.empty() || u.controlClientID.empty() || !tenantName) {
        leave();
        return;
    }
    if (key_.empty()) return;
    // Streaming is checked first, so a recording without a stream is reported as "idle".
    const std::string state = !u.streaming ? "idle" : u.recording ? "recording" : "live";
    // Runs before the data is built, because a new link brings a new clientId_, which goes out as
    // the participant id.
    connect(*tenantName);

    nlohmann::json data = {
        {"participantId", clientId_},
        {"sessionName", *tenantName},
        {"displayName", u.displayName.empty() ? AblyConfiguration::hostSlug() : u.displayName},
        {"deviceType", "mac"},
        {"role", "guest"},
        {"state", state},
        {"transportPath", *u.transportPath},
        {"timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count()},
    };
    if (u.playbackURL && !u.playbackURL->empty()) data["playbackURL"] = *u.playbackURL;
    data["transportActive"] = u.streaming;
    data["controlRoom"] = u.controlRoom;
    data["controlSessionID"] = u.controlSessionID;
    data["controlClientID"] = u.controlClientID;

    wantedData_ = std::move(data);
    wantedState_ = state;
    wantedIdentity_ = u.controlSessionID + u.controlClientID;
    wantedPath_ = *u.transportPath;
    send();
}

void TransportPresenceEmitter::send()
{
    if (!link_ || inFlight_) return; // an answer still to come sends what is owed then
    // Nothing is owed once the confirmed state and identity match the wanted ones. Other fields,
    // such as the display name, are not compared and do not cause a request by themselves.
    if (entered_ && confirmedState_ == wantedState_ && confirmedIdentity_ == wantedIdentity_) return;
    retry_.reset();

    const bool entering = !entered_;
    // Copied because the wanted values may change while the request is out. If "live" was sent and
    // "recording" is wanted by the time of the answer, "live" is confirmed and the closing send()
    // finds the difference and sends "recording".
    const std::string state = wantedState_;
    const std::string identity = wantedIdentity_;
    const std::string path = loggableText(wantedPath_);
    const std::uint64_t generation = generation_;
    const std::string tenantName = activeSlug_.value_or("");
    // Set before the link is called, so that an answer delivered during the call can clear it
    // again.
    inFlight_ = true;
    auto done = [this, generation, entering, state, identity, tenantName](const std::optional<Error>& error) {
        if (generation != generation_) return; // the link it was asked on is gone
        inFlight_ = false;
        const char* what = entering ? "enter" : "update";
        if (error) {
            // Owed still: the next update, a reconnect or the back-off tries again.
            log::line(std::string("[TransportPresence] ") + what + " FAILED: " + std::to_string(error->code) + " "
                      + error->message);
            retryLater();
            return;
        }
        retryDelay_ = firstRetry;
        if (entering) log::line("[TransportPresence] enter OK \u2014 now in kivo-transport/" + tenantName + " presence set");
        else log::line("[TransportPresence] update OK");
        entered_ = true;
        confirmedState_ = state;
        confirmedIdentity_ = identity;
        // A newer update may have come in while this one was out.
        send();
    };
    if (entering) {
        log::line("[TransportPresence] enter tenant=" + loggableText(tenantName) + " state=" + state + " path=" + path);
        link_->enter(wantedData_, std::move(done));
    } else {
        log::line("[TransportPresence] update state=" + state + " path=" + path);
        link_->update(wantedData_, std::move(done));
    }
}

void TransportPresenceEmitter::retryLater()
{
    const Clock::Duration delay = retryDelay_;
    // The wait used now is the value before doubling: firstRetry, then twice and four times that,
    // until longestRetry caps it. A confirmed request or leave() sets it back to firstRetry.
    retryDelay_ = std::min(retryDelay_ * 2, longestRetry);
    const std::uint64_t generation = generation_;
    retry_ = Timer::onMain(
        delay, false,
        [this, generation] {
            if (generation != generation_) return;
            retry_.reset();
            send();
        },
        clock_);
}

void TransportPresenceEmitter::connect(const std::string& tenantName)
{
    if (link_ && activeSlug_ == tenantName) return;
    // Changing tenant closes the old link and clears its confirmations, so the next send() enters
    // anew instead of updating.
    if (link_) leave();
    clientId_ = AblyConfiguration::cameraClientId(clock_.wallNow());
    activeSlug_ = tenantName;
    link_ = makeLink_(key_, clientId_, AblyConfiguration::transportChannelPrefix + tenantName);
    const std::uint64_t generation = generation_;
    // Presence the service lost with the connection the link enters again itself; what was
    // never confirmed is still owed.
    link_->onReconnected([this, generation] {
        if (generation == generation_) send();
    });
}

void TransportPresenceEmitter::leave()
{
    if (!link_) return;
    // An enter without an answer may already have taken effect, so a request in flight counts as
    // entered here.
    link_->close(entered_ || inFlight_);
    link_.reset();
    retry_.reset();
    retryDelay_ = firstRetry;
    // Answers, retries and reconnect callbacks carry the number they were created under; raising
    // it keeps a late one from changing the state of the next link.
    ++generation_;
    entered_ = false;
    inFlight_ = false;
    activeSlug_.reset();
    confirmedState_.reset();
    confirmedIdentity_.clear();
    clientId_.clear();
    log::line("[TransportPresence] leave");
}

} // namespace velmora
