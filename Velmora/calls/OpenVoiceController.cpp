/*
 * Runs open voice at both ends of a messaging channel, the role being fixed at construction. A
 * viewer's join makes the camera side record a line, open the room, start a player and answer with
 * a grant; the viewer then joins the room, publishes its microphone and starts a transmitter.
 * Heartbeats keep a line alive, and the tick ends silent lines and unanswered joins. Both roles
 * get the room through ensureMedia and give it up through closeMedia. Asynchronous answers are
 * checked against the request, player or run they belong to, since that may have ended meanwhile.
 */
#include "Velmora/calls/OpenVoiceController.h"

#include "Velmora/calls/CallIDs.h"
#include "Velmora/calls/DesktopReturnCamera.h"
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/MessageFields.h"
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnFailure.h"
#include "Velmora/calls/ReturnTokenAPI.h"
#include "Velmora/calls/ReturnVideoReceiver.h"
#include "Velmora/calls/ReturnVideoSender.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TalkbackError.h"
#include "Velmora/calls/TalkbackReceiver.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#if VELMORA_HAS_LIVEKIT
#include "Velmora/platform/livekit/LiveKitRoomClient.h"
#endif
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/PeerText.h"
#include "base/SwapLog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <cctype>
#include <cmath>

namespace velmora {

namespace {

using namespace messagefields;

const Clock::TimePoint neverHeard{};

bool isBlank(const std::string& text)
{
    // Empty text counts as blank too, since all_of is true for an empty range; the unsigned char
    // parameter keeps isspace defined for bytes above 127.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string viewerIdentity(const std::string& request) { return ReturnTokenAPI::viewerIdentity(request); }

// What the viewer reads when its line could not open. Our own failures say what they are; the
// web session's and the room service's texts come from outside (they name hosts and carry the
// service's own words, and tell the viewer nothing it can act on): the line says it could not
// connect, and their text goes to the log.
std::string lineFailureText(const Error& error)
{
    if (error.domain != "URLError" && error.domain != "LiveKit") return error.message;
    log::line("[OpenVoice] return media failed: " + error.domain + " " + std::to_string(error.code) + " " +
              cleanPeerText(error.message, 200));
    return makeError(ReturnFailure::connection).message;
}

// The desktop's room: the LiveKit client core, with tokens from the maker's web API. None when
// the client core is not available (the room cannot open; joins are refused with "audio").
std::shared_ptr<LiveKitReturn> makeDefaultMedia()
{
#if VELMORA_HAS_LIVEKIT
    std::string problem;
    auto room = makeLiveKitRoomClient(&problem);
    if (!room) {
        log::error("[return] LiveKit client core unavailable: " + problem);
        return nullptr;
    }
    return LiveKitReturn::create(room, [](const std::string& code, const std::optional<std::string>& deviceToken,
                                          const std::optional<std::string>& clientNonce, auto done) {
        ReturnTokenAPI::fetch(QtWebSession::shared(), WebServiceConfiguration::panelBase(), code, deviceToken,
                              clientNonce, std::nullopt, std::move(done));
    });
#else
    log::error("[return] this build has no LiveKit client core");
    return nullptr;
#endif
}

} // namespace

std::shared_ptr<OpenVoiceController> OpenVoiceController::create(Role role, Environment environment, Clock& clock)
{
    return std::shared_ptr<OpenVoiceController>(new OpenVoiceController(role, std::move(environment), clock));
}

OpenVoiceController::OpenVoiceController(Role role, Environment environment, Clock& clock)
    : role_(role), environment_(std::move(environment)), clock_(clock)
{
    // Hooks the caller left empty get the desktop's own parts, so the rest of the class can call
    // them without a check. The two permission defaults answer true within the call itself.
    if (!environment_.isHeadphoneRoute) environment_.isHeadphoneRoute = [] { return velmora::isHeadphoneRoute(); };
    if (!environment_.makeMedia) environment_.makeMedia = [] { return makeDefaultMedia(); };
    if (!environment_.makeReceiver) environment_.makeReceiver = [] { return ReturnAudioReceiver::create(); };
    if (!environment_.makeTransmitter) environment_.makeTransmitter = [] { return OpenVoiceTransmitter::create(); };
    if (!environment_.makeCamera)
        environment_.makeCamera = [] { return std::make_unique<DesktopReturnCamera>(CaptureDeviceProvider::shared()); };
    if (!environment_.requestMicrophone) environment_.requestMicrophone = [](auto answer) { answer(true); };
    if (!environment_.requestCamera) environment_.requestCamera = [](auto answer) { answer(true); };
    if (!environment_.makeRequestID) environment_.makeRequestID = [] {
        auto id = newUUIDString();
        // Identifiers go out in upper case; admit compares requests of different senders in lower
        // case, so the case chosen here does not matter there.
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        return id;
    };
    swapLog("[swap] controller initialized role=%s", role == Role::viewer ? "viewer" : "sharer");
}

OpenVoiceController::~OpenVoiceController()
{
    // No publish from a destructor: the channel may be half gone. Stop what runs (the tick
    // timer stops with attachment_).
    for (auto& [id, line] : lines_)
        if (line.receiver) line.receiver->stop();
    stopTransmitters();
    // Has to come before the room is dropped, because it withdraws the camera's publication
    // through media_.
    stopReturnCamera();
    if (media_) {
        media_->onDisconnected = nullptr;
        media_->disconnect();
    }
}

double OpenVoiceController::wallSeconds() const
{
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

void OpenVoiceController::changed()
{
    if (onChange) onChange();
}

bool OpenVoiceController::cameraShown() const { return videoSender_ != nullptr; }

std::optional<OpenVoiceController::LineView> OpenVoiceController::line(const std::string& id) const
{
    auto it = lines_.find(id);
    if (it == lines_.end()) return std::nullopt;
    return LineView{it->second.slot, it->second.request, it->second.receiver, it->second.video, it->second.connection};
}

// --- attaching -------------------------------------------------------------------------

void OpenVoiceController::attach(std::shared_ptr<MessagingChannel> channel, const std::string& clientID)
{
    // Ends whatever ran on an earlier channel while that channel is still bound, so the farewell
    // messages go out there and not on the new one.
    detach();
    attachment_.bind(weak_from_this(), std::move(channel));
    clientID_ = clientID;
    ChannelAttachment::Listeners listeners;
    listeners.message = [this](const MessagingChannel::Received& message) { handle(message); };
    if (role_ == Role::viewer) {
        // A viewer has to find the camera among the members before it accepts any message; the
        // camera side needs presence only to notice that a line's connection has left.
        listeners.members = [this](const std::vector<MessagingChannel::Member>& members) { handleMembers(members); };
        listeners.presence = [this](const MessagingChannel::Member& member) { handlePresence(member); };
    } else {
        listeners.presence = [this](const MessagingChannel::Member& member) { handleSourcePresence(member); };
    }
    listeners.attached = [this] { setConnected(true); };
    listeners.tick = [this] { tick(); };
    attachment_.listen(messageName, std::move(listeners), tickInterval, clock_);
    publishStatus();
}

void OpenVoiceController::detach()
{
    // Both branches publish through attachment_, so they must run before it lets go of the
    // channel; afterwards publish would drop the messages silently.
    if (role_ == Role::source) endAllVoices();
    else leave();
    attachment_.detach();
    sourceID_.reset();
    sourceConnection_.clear();
    available_ = false;
    changed();
}

void OpenVoiceController::setConnected(bool connected)
{
    if (connected) {
        // A viewer asks for the camera's status and the camera announces its own, so the two ends
        // agree again whichever of them attached last.
        if (role_ == Role::viewer) publish("statusRequest", nlohmann::json::object());
        else publishStatus();
        return;
    }
    if (role_ == Role::viewer) {
        leave();
        available_ = false;
        changed();
    }
}

void OpenVoiceController::publish(const std::string& action, nlohmann::json payload)
{
    MessagingChannel* channel = attachment_.channel();
    // Without a channel the message is dropped and the caller is not told. The time stamp added
    // below is required by handle at the other end, which ignores messages lacking one.
    if (!channel) return;
    payload["action"] = action;
    payload["ts"] = wallSeconds();
    channel->publish(messageName, payload);
}

void OpenVoiceController::handle(const MessagingChannel::Received& message)
{
    const auto& data = message.data;
    if (!data.is_object()) return;
    // The channel can return our own messages, and a message without a client id cannot be matched
    // to a line or to the camera; both are ignored.
    if (!message.clientId || *message.clientId == clientID_) return;
    auto ts = data.find("ts");
    if (ts == data.end() || !ts->is_number()) return;
    // The difference counts in both directions, so a clock running ahead is limited like a late
    // message. The two devices' clocks must therefore agree to within `freshness`. Written as a
    // negated comparison, it also rejects NaN.
    if (!(std::fabs(wallSeconds() - ts->get<double>()) < freshness)) return;
    auto action = stringAt(data, "action");
    if (!action) return;
    if (role_ == Role::source) handleSource(data, *message.clientId, message.connectionId, *action);
    else handleViewer(data, *message.clientId, message.connectionId, *action);
}

// --- camera ----------------------------------------------------------------------------

void OpenVoiceController::setEnabled(bool enabled)
{
    // Lines end while the old state still holds, so their holders are sent \"ended\" before the
    // status that says voices are off.
    if (!enabled) endAllVoices();
    enabled_ = enabled;
    publishStatus();
    changed();
}

void OpenVoiceController::publishStatus()
{
    if (role_ != Role::source) return;
    // The count covers granted voices only, while admit measures the limit by lines_, which
    // includes admissions still under way. A viewer that was shown a free place can therefore
    // still be denied as \"full\". Without a share code there is no room to join, so the status
    // says off.
    publish("status", {{"enabled", enabled_ && shareCode_.has_value()},
                       {"media", "livekit"},
                       {"count", voices_.size()},
                       {"max", maximumLines}});
}

void OpenVoiceController::deny(const std::string& to, const std::string& request, const char* reason)
{
    publish("denied", {{"to", to}, {"request", request}, {"reason", reason}});
}

void OpenVoiceController::handleSource(const nlohmann::json& data, const std::string& sender,
                                       const std::string& connection, const std::string& action)
{
    if (action == "statusRequest") return publishStatus();
    if (action == "join") return admit(data, sender, connection);
    if (action == "heartbeat") {
        auto it = lines_.find(sender);
        auto request = stringAt(data, "request");
        // Client id, connection and request must all match the line, so a late heartbeat of an
        // earlier join cannot keep a newer line alive or change its mute state.
        if (it == lines_.end() || it->second.connection != connection || !request || *request != it->second.request)
            return;
        auto& line = it->second;
        line.lastSeen = clock_.now();
        const bool muted = boolAt(data, "muted");
        const bool video = boolAt(data, "video");
        line.receiver->setSilenced(muted);
        line.video->enabled = video;
        // A viewer also sends heartbeats while it is connecting; until grantLine has listed the
        // voice this loop finds nothing, and the heartbeat only refreshes the line itself.
        for (auto& voice : voices_)
            if (voice.id == sender) {
                voice.muted = muted;
                voice.video = video;
            }
        changed();
        return;
    }
    if (action == "leave") {
        auto it = lines_.find(sender);
        const std::optional<std::string> lineRequest = it == lines_.end() || it->second.connection != connection
                                                           ? std::nullopt
                                                           : std::optional<std::string>(it->second.request);
        if (optionalStringEquals(data, "request", lineRequest)) removeLine(sender);
    }
}

void OpenVoiceController::admit(const nlohmann::json& data, const std::string& sender, const std::string& connection)
{
    auto request = stringAt(data, "request");
    // The request later becomes the viewer's room identity. Anything but a UUID is dropped without
    // an answer.
    if (!request || !TalkbackController::isUUID(*request)) return;
    auto own = lines_.find(sender);
    // The sender's id on another connection: the line stays with the connection it was
    // granted to while that one keeps it, and the asker gets no answer meanwhile (one
    // addressed to the id would reach the line's holder as its own). Once the line ends or
    // falls silent, the request takes its place.
    if (own != lines_.end() && own->second.connection != connection) {
        // One entry per client id: a later request from any other connection replaces the waiting
        // one and restarts its time. The call below serves it at once if the line is already
        // silent.
        takeovers_[sender] = Takeover{*request, stringAt(data, "name"), connection, clock_.now()};
        takeOverSilentLines();
        return;
    }
    takeovers_.erase(sender);
    const bool sameRequest = own != lines_.end() && own->second.request == *request;
    // A repeated join for a line whose room is up gets the same grant again, which covers a grant
    // the viewer never received. The line and its player stay as they are.
    if (sameRequest && media_ && !media_->stopped() && media_->isConnected()) {
        publish("grant", {{"to", sender},
                          {"request", *request},
                          {"media", "livekit"},
                          {"room", ReturnTokenAPI::roomName(shareCode_.value_or(""))}});
        return;
    }
    // The room identity is derived from the request, so two senders must not hold the same one; a
    // difference in letter case does not make it another request.
    for (const auto& [id, line] : lines_)
        if (id != sender && lowercased(line.request) == lowercased(*request)) return deny(sender, *request, "audio");
    if (!enabled_) return deny(sender, *request, "off");
    if (lines_.size() >= std::size_t(maximumLines)) return deny(sender, *request, "full");
    if (!shareCode_ || !sourceDeviceToken_) return deny(sender, *request, "audio");
    if (sameRequest) return; // its admission is under way
    // The same connection asking with a new request gives up its old line. If that was the last
    // line, the room closes with it and this admission opens a new one.
    removeLine(sender);
    micNote_ = environment_.isHeadphoneRoute()
                   ? std::nullopt
                   : std::optional<std::string>("Speaker \u00b7 viewers may hear themselves. Headphones fix it.");

    auto receiver = environment_.makeReceiver();
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    receiver->onLevel = [weak, sender](float level) {
        // Only the threshold test runs in the callback; levels_ belongs to the main queue, so the
        // write is posted there. The weak pointer lets a level arrive harmlessly after the
        // controller is gone.
        if (!(level > talkingLevel)) return;
        MainQueue::post([weak, sender] {
            if (auto self = weak.lock()) self->levels_[sender] = self->clock_.now();
        });
    };
    auto video = ReturnVideoReceiver::create();
    int slot = 0;
    // Takes the lowest free slot: with 0 and 2 held, the new line gets 1. A free one exists
    // because the line count was checked against maximumLines above and each line holds a single
    // slot.
    for (int candidate = 0; candidate < maximumLines; ++candidate) {
        const bool held = std::any_of(lines_.begin(), lines_.end(),
                                      [candidate](const auto& entry) { return entry.second.slot == candidate; });
        if (!held) {
            slot = candidate;
            break;
        }
    }
    // The line is recorded before its room or player is ready, so it counts against the limit and
    // a repeated join finds it. It joins voices_ only in grantLine; until then the tick applies
    // admittedTimeout.
    lines_[sender] = Line{receiver, *request, clock_.now(), video, slot, connection};
    changed();
    // The name every member's screen shows for this voice: cleaned once, here.
    std::string name = cleanPeerName(stringAt(data, "name").value_or(""), nameLimit);
    if (name.empty()) name = "Viewer";
    // Posted, so that the code calling admit, which may be partway through a list of takeovers,
    // finishes before the room answers.
    MainQueue::post([weak, sender, request = *request, receiver, video, name] {
        if (auto self = weak.lock()) self->completeAdmission(sender, request, receiver, video, name);
    });
}

void OpenVoiceController::completeAdmission(const std::string& sender, const std::string& request,
                                            std::shared_ptr<VoiceLinePlayer> receiver,
                                            std::shared_ptr<ReturnVideoReceiver> video, std::string name)
{
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    // The line this admission made, still there: not one ended meanwhile, nor a newer line of
    // the same viewer and request (whose player is another).
    auto holds = [weak, sender, request, player = receiver.get()]() -> std::shared_ptr<OpenVoiceController> {
        auto self = weak.lock();
        if (!self) return nullptr;
        auto it = self->lines_.find(sender);
        return it != self->lines_.end() && it->second.request == request && it->second.receiver.get() == player
                   ? self
                   : nullptr;
    };
    ensureMedia([holds, sender, request, receiver, video, name](Result<std::shared_ptr<LiveKitReturn>> room) {
        if (!room) {
            // When closeMedia cancelled the wait, the line is normally gone already and no denial
            // follows; a room that really failed still finds it here.
            if (auto self = holds()) {
                // The denial comes last because it travels over the messaging channel, which stays
                // up even if removing the last line closes the room.
                self->removeLine(sender);
                self->deny(sender, request, "audio");
            }
            return;
        }
        // The room may have taken a while to open; a line that ended meanwhile must not start its
        // player.
        if (!holds()) return;
        // The line's output opens on the player's own queue; the grant waits for it there, not
        // on the GUI thread, and a line ended meanwhile is not granted.
        receiver->start([holds, sender, request, receiver, video, name, room = *room](Result<void> started) {
            auto self = holds();
            if (!self) return;
            if (!started) {
                self->removeLine(sender);
                self->deny(sender, request, "audio");
                return;
            }
            self->grantLine(room, sender, request, receiver, video, name);
        });
    });
}

void OpenVoiceController::grantLine(const std::shared_ptr<LiveKitReturn>& room, const std::string& sender,
                                    const std::string& request, const std::shared_ptr<VoiceLinePlayer>& receiver,
                                    const std::shared_ptr<ReturnVideoReceiver>& video, const std::string& name)
{
    // The identity is allowed before the grant goes out, so the viewer's tracks are already
    // expected when it enters the room.
    room->allow(viewerIdentity(request), receiver, video);
    voices_.push_back(Voice{sender, name, false, false, false});
    // Opening the room and the player took time in which the viewer may have been quiet.
    // Restarting the clock gives it the full listedTimeout from the grant on.
    if (auto it = lines_.find(sender); it != lines_.end()) it->second.lastSeen = clock_.now();
    publish("grant", {{"to", sender},
                      {"request", request},
                      {"media", "livekit"},
                      {"room", ReturnTokenAPI::roomName(shareCode_.value_or(""))}});
    publishStatus();
    log::system(strprintf("[return] LiveKit viewer granted (%d)", int(lines_.size())));
    changed();
}

// Ends one line and everything that hangs on it, and closes the room with the last one. An unknown
// id does nothing, so repeated calls are harmless. `id` must not refer to a string inside lines_
// or voices_, because it is still read after those entries are erased or moved.
void OpenVoiceController::removeLine(const std::string& id)
{
    auto it = lines_.find(id);
    if (it == lines_.end()) return;
    // The line leaves the map before anything is stopped. Closing the room below answers waiting
    // admissions with an error, and they must find their line gone, or they would remove and deny
    // it again.
    Line line = std::move(it->second);
    lines_.erase(it);
    line.receiver->stop();
    line.video->setTrack(nullptr);
    if (media_) media_->removeAllowed(viewerIdentity(line.request));
    voices_.erase(std::remove_if(voices_.begin(), voices_.end(), [&](const Voice& v) { return v.id == id; }),
                  voices_.end());
    levels_.erase(id);
    if (lines_.empty()) {
        closeMedia();
        micNote_.reset();
    }
    publishStatus();
    changed();
}

void OpenVoiceController::endVoice(const std::string& id)
{
    if (role_ != Role::source) return;
    auto it = lines_.find(id);
    if (it == lines_.end()) return;
    // Published first, because the request that lets the viewer recognise its own line is lost
    // with the line.
    publish("ended", {{"to", id}, {"request", it->second.request}});
    removeLine(id);
}

void OpenVoiceController::endAllVoices()
{
    // Waiting askers are dropped as well; otherwise the next tick would find their line gone and
    // pass them to admit.
    takeovers_.clear();
    if (role_ == Role::source) {
        std::vector<std::string> ids;
        // The ids are copied because endVoice erases from lines_ during the walk and goes on using
        // the id it was given.
        for (const auto& [id, line] : lines_) ids.push_back(id);
        for (const auto& id : ids) endVoice(id);
    }
    // Removing the last line has already closed the room; this covers a room that has no line, and
    // calling it twice does no harm.
    closeMedia();
}

void OpenVoiceController::handleSourcePresence(const MessagingChannel::Member& member)
{
    if (member.event != MessagingChannel::Member::Event::leave || !member.clientId) return;
    // The service's word that the line's connection is gone: no one can leave for another.
    auto it = lines_.find(*member.clientId);
    // The same client id can be present on several connections. Only the departure of the one
    // holding the line ends it.
    if (it == lines_.end() || it->second.connection != member.connectionId) return;
    removeLine(*member.clientId);
    takeOverSilentLines();
}

// Settles the waiting requests of known ids on new connections: each is dropped, left waiting or
// admitted. The ready ones are collected first, because admit itself changes takeovers_ and may
// call this method again.
void OpenVoiceController::takeOverSilentLines()
{
    const auto now = clock_.now();
    std::vector<std::pair<std::string, Takeover>> ready;
    for (auto it = takeovers_.begin(); it != takeovers_.end();) {
        const std::string& id = it->first;
        const Takeover& takeover = it->second;
        auto line = lines_.find(id);
        const bool given = line != lines_.end() && line->second.connection == takeover.connection;
        // After joinTimeout the asker has left by its own deadline, so a grant would reach no one
        // and only occupy a slot.
        const bool stale = std::chrono::duration<double>(now - takeover.asked).count() > joinTimeout;
        if (given || stale) {
            it = takeovers_.erase(it); // granted meanwhile, or the asker has given up
            continue;
        }
        // A line that no longer exists counts as silent, so the asker moves up at the first call
        // after the holder left.
        const bool silent = line == lines_.end() ||
                            std::chrono::duration<double>(now - line->second.lastSeen).count() > silentLine;
        if (!silent) {
            ++it;
            continue;
        }
        // Copies id and takeover before the erase, which ends the references taken from the entry.
        ready.emplace_back(id, takeover);
        it = takeovers_.erase(it);
    }
    for (auto& [id, takeover] : ready) {
        if (lines_.count(id)) {
            log::line("[OpenVoice] a line silent on its connection gives way to its viewer's new one");
            removeLine(id);
        }
        nlohmann::json data = {{"request", takeover.request}};
        if (takeover.name) data["name"] = *takeover.name;
        // Goes through all of admit's checks again, since voices may have been switched off or the
        // places filled while the request waited.
        admit(data, id, takeover.connection);
    }
}

// --- the tick --------------------------------------------------------------------------

void OpenVoiceController::tick()
{
    const auto now = clock_.now();
    if (role_ == Role::source) {
        // removeLine changes lines_, so the ages are checked against a copy of ids and times.
        std::vector<std::pair<std::string, Clock::TimePoint>> snapshot;
        for (const auto& [id, line] : lines_) snapshot.emplace_back(id, line.lastSeen);
        for (const auto& entry : snapshot) {
            const std::string& id = entry.first;
            const double age = std::chrono::duration<double>(now - entry.second).count();
            const bool listed = std::any_of(voices_.begin(), voices_.end(), [&](const Voice& v) { return v.id == id; });
            if (age > (listed ? listedTimeout : admittedTimeout)) removeLine(id);
        }
        // Runs after the timeouts, so a line that has just expired frees its place for its waiting
        // successor in the same tick.
        takeOverSilentLines();
        bool anyChange = false;
        for (auto& voice : voices_) {
            auto level = levels_.find(voice.id);
            const auto last = level == levels_.end() ? neverHeard : level->second;
            // Talking means a level above talkingLevel within the last talkingWindow seconds.
            // Observers are told only when some voice changes, not at every tick.
            const bool talking = level != levels_.end() && std::chrono::duration<double>(now - last).count() < talkingWindow;
            if (talking != voice.talking) {
                voice.talking = talking;
                anyChange = true;
            }
        }
        if (anyChange) changed();
        return;
    }
    if (connecting_ && now > joinDeadline_) {
        // leave clears status_, so the text for the viewer has to be set after it; the other
        // callers with something to say keep the same order.
        leave();
        status_ = "The camera didn't answer.";
        changed();
    }
    if (joined_ || connecting_) {
        // Counts wall time in quarter seconds and sends in one quarter of eight, so about every
        // two seconds: at 100.1 s the count is 400 and a heartbeat goes out, at 100.3 s it is 401
        // and none does, at 102.0 s it is 408 and the next follows.
        const auto quarters = static_cast<long long>(std::trunc(wallSeconds() * 4.0));
        // One heartbeat per matching quarter, even when two ticks fall into the same one.
        if (quarters % 8 == 0 && quarters != lastHeartbeatQuarter_) {
            lastHeartbeatQuarter_ = quarters;
            sendHeartbeat();
        }
    }
}

// --- the return-media room -------------------------------------------------------------

void OpenVoiceController::ensureMedia(MediaDone done)
{
    if (media_ && !media_->stopped() && media_->isConnected()) return done(media_);
    if (mediaConnecting_) {
        mediaWaiters_.push_back(std::move(done));
        return;
    }
    if (!shareCode_) return done(makeError(TalkbackError::audioUnavailable));
    auto media = environment_.makeMedia();
    // makeMedia may give nothing, as the desktop default does when the client core is unavailable.
    // This is checked before the old room is replaced.
    if (!media) return done(makeError(TalkbackError::audioUnavailable));
    if (media_) {
        swapLog("[swap] LiveKit room not connected; replacing it");
        // The handler goes first, so that leaving the old room is not taken for the loss of the
        // current one.
        media_->onDisconnected = nullptr;
        media_->disconnect();
    }
    // closeMedia advances the generation, so a connection that completes with an older number
    // knows it was closed on the way.
    const auto generation = mediaGeneration_;
    media_ = media;
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    std::weak_ptr<LiveKitReturn> weakMedia = media;
    // The room keeps this handler, so it captures itself and the controller weakly; a strong
    // pointer to the room would keep it alive for ever.
    media->onDisconnected = [weak, weakMedia] {
        auto self = weak.lock();
        auto room = weakMedia.lock();
        if (self && room) self->roomLost(room);
    };
    mediaConnecting_ = true;
    mediaWaiters_.push_back(std::move(done));
    // The camera proves itself with its device token and a viewer with its request id; the one
    // that does not fit the role is passed as none.
    media->connect(*shareCode_, role_ == Role::source ? sourceDeviceToken_ : std::nullopt,
                   role_ == Role::viewer ? requestID_ : std::nullopt, [weak, generation, media](Result<void> connected) {
                       auto self = weak.lock();
                       if (!self || self->mediaGeneration_ != generation) {
                           // Closed while connecting: whoever waited has been told already.
                           media->onDisconnected = nullptr;
                           media->disconnect();
                           return;
                       }
                       self->mediaConnecting_ = false;
                       // The list is taken out before anyone is told, because a waiter may leave
                       // or end a line, which calls closeMedia and would touch the list during the
                       // loop.
                       auto waiters = std::move(self->mediaWaiters_);
                       self->mediaWaiters_.clear();
                       for (auto& waiter : waiters) {
                           if (connected) waiter(media);
                           else waiter(connected.error());
                       }
                   });
}

// Drops the room and cancels everyone still waiting for it. The waiters run last, when media_ and
// the list are already empty, so one that asks for a room again starts from a clean state.
void OpenVoiceController::closeMedia()
{
    ++mediaGeneration_;
    mediaConnecting_ = false;
    auto waiters = std::move(mediaWaiters_);
    mediaWaiters_.clear();
    if (media_) {
        auto media = std::move(media_);
        media_.reset();
        media->onDisconnected = nullptr;
        media->disconnect();
    }
    for (auto& waiter : waiters) waiter(cancellationError());
}

void OpenVoiceController::roomLost(const std::shared_ptr<LiveKitReturn>& room)
{
    // A room that has been replaced or closed must not end the session running on the current one.
    if (room != media_) return;
    if (role_ == Role::source) {
        endAllVoices();
        return;
    }
    leave();
    status_ = "Return disconnected. Click to reconnect.";
    changed();
}

// --- viewer ----------------------------------------------------------------------------

void OpenVoiceController::handleMembers(const std::vector<MessagingChannel::Member>& members)
{
    const MessagingChannel::Member* camera = nullptr;
    for (const auto& member : members) {
        // Presence data comes from the other members, so its shape is checked before the role is
        // read.
        if (!member.data || !member.data->is_object() || stringAt(*member.data, "role") != "camera") continue;
        // The camera already found stays while it is present.
        if (sourceID_ && member.clientId == sourceID_ && member.connectionId == sourceConnection_) {
            camera = &member;
            break;
        }
        // With no known camera present, the first one in the list is taken. The loop goes on, as
        // the known one may come later and then wins.
        if (!camera) camera = &member;
    }
    if (camera) {
        sourceID_ = camera->clientId;
        sourceConnection_ = camera->connectionId;
    } else {
        sourceID_.reset();
        sourceConnection_.clear();
    }
    publish("statusRequest", nlohmann::json::object());
}

void OpenVoiceController::handlePresence(const MessagingChannel::Member& member)
{
    if (!member.data || !member.data->is_object() || stringAt(*member.data, "role") != "camera") return;
    const bool isSource = member.clientId == sourceID_ && member.connectionId == sourceConnection_;
    if (member.event == MessagingChannel::Member::Event::leave) {
        if (!isSource) return;
        leave();
        available_ = false;
        sourceID_.reset();
        sourceConnection_.clear();
        changed();
        return;
    }
    // Another "camera" while ours is present is not believed: it could take over the line.
    if (sourceID_ && !isSource) return;
    // Also reached for an enter or update of the camera already known; asking again brings its
    // current state.
    sourceID_ = member.clientId;
    sourceConnection_ = member.connectionId;
    publish("statusRequest", nlohmann::json::object());
}

void OpenVoiceController::handleViewer(const nlohmann::json& data, const std::string& sender,
                                       const std::string& connection, const std::string& action)
{
    if (!sourceID_ || sender != *sourceID_) return;
    // The connection is compared only when both sides know one; the client id alone decides
    // otherwise.
    if (!sourceConnection_.empty() && !connection.empty() && connection != sourceConnection_) return;
    if (action == "status") {
        const bool usable = boolAt(data, "enabled") && stringAt(data, "media") == "livekit" && shareCode_.has_value();
        auto count = data.find("count");
        auto max = data.find("max");
        const long long n = count != data.end() && count->is_number_integer() ? count->get<long long>() : 0;
        // A missing or non-integer count reads as 0 and a missing maximum as our own limit. The
        // clamp bounds only the number shown in the \"full\" message.
        const long long m = max != data.end() && max->is_number_integer() ? max->get<long long>() : maximumLines;
        cameraMaximum_ = int(std::clamp<long long>(m, 0, 1000));
        if (usable) {
            // With 3 of 4 taken voice is available, with 4 of 4 it is not; a viewer already in or
            // on its way stays available, since it may itself be the one filling the last place.
            available_ = joined_ || connecting_ || n < m;
        } else {
            available_ = false;
            leave();
        }
        changed();
        return;
    }
    // The answer must name this client and the current request, so a late denial of an earlier
    // join cannot end a new one.
    if (stringAt(data, "to") != clientID_ || !optionalStringEquals(data, "request", requestID_)) return;
    if (action == "denied") {
        leave();
        if (stringAt(data, "reason") == "full")
            status_ = strprintf("%d people are already talking.", cameraMaximum_);
        else
            status_ = "The camera isn't taking voices right now.";
        changed();
    } else if (action == "ended") {
        leave();
        status_ = "The camera ended your voice.";
        changed();
    } else if (action == "grant") {
        // A repeated grant after the line is up is ignored here; one arriving while the start is
        // still under way is stopped in startReturnMedia.
        if (!connecting_) return;
        if (stringAt(data, "media") != "livekit") return;
        // The room named by the camera must be the one our share code leads to, otherwise the two
        // ends would sit in different rooms.
        if (stringAt(data, "room") != ReturnTokenAPI::roomName(shareCode_.value_or(""))) return;
        cameraAvailable_ = true;
        changed();
        startReturnMedia();
    }
}

void OpenVoiceController::join(const std::string& name, std::weak_ptr<SRTPlayer> player)
{
    // Needs a camera that reported a free place and no session running. A refused call changes
    // nothing, not even the status text.
    if (role_ != Role::viewer || !available_ || joined_ || connecting_ || !attachment_.channel()) return;
    player_ = std::move(player);
    name_ = isBlank(name) ? "Viewer" : name;
    connecting_ = true;
    status_ = "Connecting\u2026";
    muted_ = false;
    applyMuted();
    const std::string request = environment_.makeRequestID();
    // The request marks this attempt: each later answer compares its own copy with requestID_, and
    // leave clears it, which makes all of them late.
    requestID_ = request;
    joinDeadline_ = clock_.now() + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(joinTimeout));
    changed();
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    environment_.requestMicrophone([weak, request](bool granted) {
        // Posted even if the permission is answered on the spot, so the rest runs on the main
        // queue after join has returned. The user may have left or joined anew by then.
        MainQueue::post([weak, request, granted] {
            auto self = weak.lock();
            if (!self || !self->connecting_ || self->requestID_ != request) return;
            if (!granted) {
                self->leave();
                self->status_ = "Allow microphone access in Settings to talk.";
                self->changed();
                return;
            }
            self->publish("join", {{"request", request}, {"name", self->name_}});
        });
    });
}

void OpenVoiceController::startReturnMedia()
{
    // transmitterRequest_ holds the request whose start is under way, so a second grant cannot
    // start a second transmitter.
    if (!requestID_ || transmitterRequest_ == requestID_) return;
    const std::string request = *requestID_;
    transmitterRequest_ = request;
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    auto finish = [weak, request] {
        // Clears the mark only if it is still ours; a newer join may have set its own. Every way
        // out of the chain below calls this.
        if (auto self = weak.lock())
            if (self->transmitterRequest_ == request) self->transmitterRequest_.reset();
    };
    auto fail = [weak, request](const Error& error) {
        auto self = weak.lock();
        // leave clears requestID_ before closeMedia cancels the waiters, so that cancellation ends
        // here instead of calling leave again.
        if (!self || self->requestID_ != request) return;
        self->leave();
        self->status_ = lineFailureText(error);
        self->changed();
    };
    auto current = [weak, request]() -> std::shared_ptr<OpenVoiceController> {
        auto self = weak.lock();
        // Stricter than the check in `fail`: the start goes on only while this very request is
        // still connecting.
        return self && self->connecting_ && self->requestID_ == request ? self : nullptr;
    };
    ensureMedia([weak, finish, fail, current](Result<std::shared_ptr<LiveKitReturn>> room) {
        if (!room) {
            fail(room.error());
            return finish();
        }
        if (!current()) return finish();
        auto media = *room;
        media->publishMicrophone([finish, fail, current, media](Result<void> published) {
            if (!published) {
                fail(published.error());
                return finish();
            }
            auto self = current();
            if (!self) return finish();
            auto transmitter = self->environment_.makeTransmitter();
            std::weak_ptr<LiveKitReturn> weakMedia = media;
            transmitter->appAudio = [weakMedia](const std::int16_t* samples, int frames) {
                // Held weakly, so a transmitter that is still stopping does not keep the room
                // alive; audio without a room is dropped.
                if (auto m = weakMedia.lock()) m->room().pushAppAudio(samples, frames);
            };
            std::weak_ptr<SRTPlayer> player = self->player_;
            transmitter->redirectStreamAudio = [player](VoiceSender::StreamPCMHandler handler) {
                // Answers false when the player is gone, so the transmitter learns that no stream
                // audio will reach its handler.
                auto p = player.lock();
                if (!p) return false;
                p->audioDecoder().setExternalOutput(std::move(handler));
                return true;
            };
            // Opening the microphone waits on PipeWire: the transmitter does it on its queue and
            // answers here. A leave meanwhile stops it there, after the start.
            // Muted from its first block if the user muted meanwhile (applyMuted follows it).
            transmitter->setMuted(self->muted_);
            // Kept apart from transmitter_ until it runs, so that leave can stop it and setMuted
            // can reach it while the microphone opens.
            self->pendingTransmitter_ = transmitter;
            transmitter->startThenAnswer([finish, fail, current, transmitter](Result<void> started) {
                auto owner = current();
                if (!owner) return finish(); // left meanwhile: the leave stopped it
                owner->pendingTransmitter_.reset();
                if (!started) {
                    // It has just been taken out of pendingTransmitter_, so the leave inside
                    // `fail` would no longer find it to stop it.
                    transmitter->stopWithoutWaiting();
                    fail(started.error());
                    return finish();
                }
                transmitter->setMuted(owner->muted_);
                owner->transmitter_ = transmitter;
                owner->connecting_ = false;
                owner->joined_ = true;
                owner->status_.reset();
                owner->processing_ = transmitter->mode() == VoiceSender::Mode::echoCancelled ? "Echo cancellation"
                                                                                                  : "Headphones";
                owner->changed();
                // Tells the camera the mute state at once instead of waiting for the next
                // heartbeat of the tick.
                owner->sendHeartbeat();
                // The user may have switched the camera on before the line was up;
                // updateReturnCamera refuses until joined_ is set, so it is asked again here.
                owner->updateReturnCamera();
                finish();
            });
        });
    });
}

void OpenVoiceController::sendHeartbeat()
{
    if (!requestID_) return;
    publish("heartbeat", {{"request", *requestID_}, {"muted", muted_}, {"video", videoSender_ != nullptr}});
}

void OpenVoiceController::setMuted(bool muted)
{
    muted_ = muted;
    applyMuted();
    changed();
}

void OpenVoiceController::applyMuted()
{
    if (transmitter_) transmitter_->setMuted(muted_);
    if (pendingTransmitter_) pendingTransmitter_->setMuted(muted_);
    // A change of mute goes out immediately; before the line is up, the heartbeat sent on joining
    // carries it.
    if (joined_) sendHeartbeat();
}

void OpenVoiceController::stopTransmitters()
{
    // Closing the microphone waits on PipeWire too: on the transmitter's queue, after its start.
    for (auto* held : {&transmitter_, &pendingTransmitter_})
        if (auto transmitter = std::exchange(*held, nullptr)) transmitter->stopWithoutWaiting();
}

void OpenVoiceController::leave()
{
    // Sent while the request is still known, and only for a join that is under way or complete, so
    // leaving when idle sends no message.
    if (requestID_ && (joined_ || connecting_)) publish("leave", {{"request", *requestID_}});
    requestID_.reset();
    joined_ = false;
    connecting_ = false;
    status_.reset();
    processing_.reset();
    stopTransmitters();
    // Must precede closeMedia, since the publication is withdrawn through media_.
    stopReturnCamera();
    closeMedia();
    cameraAvailable_ = false;
    // The camera has already stopped, so this only resets the switch: updateReturnCamera finds
    // nothing running and sends no heartbeat.
    setCameraOn(false);
    changed();
}

void OpenVoiceController::setCameraOn(bool on)
{
    if (on == cameraOn_) return;
    cameraOn_ = on;
    if (role_ == Role::viewer) updateReturnCamera();
    changed();
}

// Brings the camera into line with the switch, the joined state and the room. It is called after
// changes to these, and repeated calls are harmless because a running or starting camera is left
// alone.
void OpenVoiceController::updateReturnCamera()
{
    if (!(cameraOn_ && joined_ && media_)) {
        // True only if the picture was being shown; a start broken off early changes nothing for
        // the other end, so no heartbeat is needed.
        if (stopReturnCamera()) {
            sendHeartbeat();
            changed();
        }
        return;
    }
    if (videoSender_ || cameraStarting_) return;
    cameraStarting_ = true;
    // The ticket ties the permission, capture and publication answers to this start; any later
    // advance makes them void.
    const auto run = cameraRun_.advance();
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    std::weak_ptr<LiveKitReturn> room = media_;
    environment_.requestCamera([weak, run, room](bool granted) {
        MainQueue::post([weak, run, room, granted] {
            if (auto self = weak.lock()) self->cameraPermission(granted, run, room);
        });
    });
}

bool OpenVoiceController::stopReturnCamera()
{
    if (!(cameraStarting_ || pendingVideoSender_ || videoSender_)) return false;
    // Every answer of the start under way (permission, capture, publication) is late from here.
    cameraRun_.advance();
    cameraStarting_ = false;
    // Read before videoSender_ is reset, because the caller decides by it whether to tell the
    // camera.
    const bool shown = videoSender_ != nullptr;
    if (pendingVideoSender_) pendingVideoSender_->stopCapture();
    if (videoSender_) videoSender_->stopCapture();
    pendingVideoSender_.reset();
    videoSender_.reset();
    selfView_.reset();
    // Also withdraws a publication still under way once it lands.
    if (media_) media_->unpublishCamera();
    return shown;
}

void OpenVoiceController::returnCameraFailed(const std::shared_ptr<LiveKitReturn>& media)
{
    // The sender and the starting mark are cleared before the switch goes off, so the
    // updateReturnCamera behind setCameraOn has nothing left to stop. The text is set last.
    if (pendingVideoSender_) pendingVideoSender_->stopCapture();
    pendingVideoSender_.reset();
    media->unpublishCamera();
    cameraRun_.advance();
    cameraStarting_ = false;
    setCameraOn(false);
    status_ = "Couldn\u2019t start the return camera.";
    changed();
}

void OpenVoiceController::cameraPermission(bool granted, RunGeneration::Ticket run, std::weak_ptr<LiveKitReturn> room)
{
    if (!cameraRun_.isCurrent(run)) return; // the camera went off (or on again) meanwhile
    auto media = room.lock();
    if (!granted) {
        cameraStarting_ = false;
        setCameraOn(false);
        status_ = "Allow camera access in Settings to show yourself.";
        changed();
        return;
    }
    if (!media || media != media_) {
        // The room this start was for is gone; a newer room starts its own camera.
        cameraStarting_ = false;
        // The mark is cleared first because updateReturnCamera returns at once while a start is
        // under way.
        return updateReturnCamera();
    }
    if (!environment_.makeCamera) return returnCameraFailed(media);
    auto sender = ReturnVideoSender::create(media->room(), environment_.makeCamera());
    // Kept here until published, so stopReturnCamera can stop the capture while it is still
    // opening.
    pendingVideoSender_ = sender;
    std::weak_ptr<OpenVoiceController> weak = weak_from_this();
    // Opening the camera waits on PipeWire: it runs on the sender's queue, and its answer
    // comes back here on the main queue.
    sender->startCapture([weak, sender, media, run](Result<void> started) {
        auto self = weak.lock();
        // When the run is no longer current, whoever advanced it has already stopped the capture
        // and withdrawn the publication.
        if (!self || !self->cameraRun_.isCurrent(run)) return;
        if (!started) return self->returnCameraFailed(media);
        media->publishCamera(sender->track(), [weak, sender, media, run](Result<void> published) {
            auto owner = weak.lock();
            if (!owner || !owner->cameraRun_.isCurrent(run)) return;
            if (!published) return owner->returnCameraFailed(media);
            owner->pendingVideoSender_.reset();
            // From here on cameraShown is true and heartbeats report video, so the sender moves
            // over only once its track is published.
            owner->videoSender_ = sender;
            owner->selfView_ = sender->session();
            owner->cameraStarting_ = false;
            owner->sendHeartbeat();
            owner->changed();
        });
    });
}

} // namespace velmora
