/*
 * Runs one viewer's messaging session: connect() opens a client, subscribes to the channels and
 * lends the camera channel to talkback and voice, and disconnect() undoes all of it. Presence
 * decides which member is the camera, and state reports pass through that choice before they reach
 * the published flags and the callbacks. Chat lines take a separate path, where sent and received
 * ids share one set of seen ids. A token renewed per connection guards the callbacks registered
 * here, so late ones from an earlier connection do nothing.
 */
#include "Velmora/ui/viewer/WatchChatController.h"

#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/sessions/FeedDiscovery.h"
#include "Velmora/ui/viewer/AblyWatchMessaging.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <random>

namespace velmora {
namespace {

constexpr const char* tag = "[KIVO Watch]";

// Presence members and message senders are both keyed this way, so the two can be compared
// directly. The connection comes first, which keeps two connections under one client id apart; a
// missing client id leaves just "connection:".
std::string memberKey(const std::optional<std::string>& clientId, const std::string& connectionId)
{
    return connectionId + ":" + clientId.value_or("");
}

bool hasCameraRole(const nlohmann::json* data)
{
    const nlohmann::json* object = dictionaryValue(data);
    if (!object) return false;
    const nlohmann::json* role = valueAt(*object, "role");
    return role && role->is_string() && role->get_ref<const std::string&>() == "camera";
}

// An unknown name gives none, which lets applyCameraState() fall back to the plain streaming flag.
std::optional<CameraSharingState> sharingStateFrom(const std::string& raw)
{
    for (CameraSharingState s : {CameraSharingState::ready, CameraSharingState::live, CameraSharingState::paused,
                                 CameraSharingState::interrupted, CameraSharingState::ending, CameraSharingState::ended})
        if (sharingStateRawValue(s) == raw) return s;
    return std::nullopt;
}

std::int64_t unixMillis(Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

} // namespace

WatchChatController::WatchChatController(std::shared_ptr<TalkbackController> talkback,
                                         std::shared_ptr<WatchOpenVoice> voice, Environment environment)
    : talkback_(std::move(talkback)), voice_(std::move(voice)), env_(std::move(environment))
{
    if (!env_.clock) env_.clock = &Clock::system();
    if (!env_.defaults) env_.defaults = &UserDefaults::standard();
    if (!env_.connect) env_.connect = AblyWatchMessaging::standardFactory();
    if (!env_.hostName) env_.hostName = [] { return AblyConfiguration::hostName(); };
    if (!env_.uuid) env_.uuid = [] { return AblyConfiguration::randomIdentifier(); };
    if (!env_.lineNonce)
        env_.lineNonce = [] {
            // Seeded once per thread and then reused, so a call only draws the next number.
            thread_local std::mt19937 engine{std::random_device{}()};
            return std::uniform_int_distribution<int>(0, 999999)(engine);
        };
    // The clock default has to be filled in before this point, because both fallback controllers
    // are built on *env_.clock.
    if (!talkback_) talkback_ = TalkbackController::create(TalkbackController::Role::viewer, {}, *env_.clock);
    if (!voice_) voice_ = WatchOpenVoice::of(OpenVoiceController::create(OpenVoiceController::Role::viewer, {}, *env_.clock));
    viewerName_ = env_.defaults->stringForKey(watchNameKey).value_or("");
}

WatchChatController::~WatchChatController()
{
    // The callbacks are cleared before disconnect(), which publishes the lost connection and would
    // otherwise call onChange on an owner that may be half destroyed.
    onViewerMessage = nullptr;
    onCameraEnded = nullptr;
    onCameraStarted = nullptr;
    onSharingState = nullptr;
    onChange = nullptr;
    disconnect();
}

void WatchChatController::connect(const std::string& room, const std::string& slug)
{
    if (room.empty()) return;
    // Ends any earlier session first. It must come before the assignments below, since
    // disconnect() clears the room and the slug.
    disconnect();
    room_ = room;
    slug_ = slug;
    clientId_ = "kivo-watch-" + AblyConfiguration::slug(env_.hostName()) + "-" + env_.uuid();
    log::line(std::string(tag) + " chat connect room " + loggableText(room_) + (slug_.empty() ? "" : " slug " + loggableText(slug_)));

    // Only the token's lifetime matters, not its value. The callbacks hold it weakly, so resetting
    // `connection_` expires them all at once without having to reach each one.
    connection_ = std::make_shared<int>(0);
    const std::weak_ptr<int> alive = connection_;
    client_ = env_.connect(clientId_);
    client_->onConnectionChange([this, alive](bool connected) {
        if (!alive.expired()) handleConnectionChange(connected);
    });

    cameraChannel_ = client_->channel(AblyConfiguration::cameraChannelPrefix + room_);
    talkback_->attach(cameraChannel_, clientId_);
    voice_->attach(cameraChannel_, clientId_);

    cameraChannel_->subscribePresence([this, alive](const MessagingChannel::Member& member) {
        if (!alive.expired()) handlePresence(member);
    });
    cameraChannel_->subscribe("camera:viewerMessage", [this, alive](const MessagingChannel::Received& message) {
        if (!alive.expired()) handleViewerMessage(message);
    });
    for (const char* name : {"camera:state", "camera:controlState"})
        cameraChannel_->subscribe(name, [this, alive](const MessagingChannel::Received& message) {
            if (!alive.expired()) handleCameraState(message);
        });
    // Held weakly so that the listener does not itself keep the channel alive.
    const std::weak_ptr<MessagingChannel> channel = cameraChannel_;
    attachedListener_ = cameraChannel_->onAttachment(true, [this, alive, channel] {
        if (alive.expired()) return;
        if (auto attached = channel.lock()) announceViewer(attached);
    });

    if (!slug_.empty()) {
        controlChannel_ = client_->channel("velmora:control:" + slug_);
        controlChannel_->subscribe("router:viewerMessage", [this, alive](const MessagingChannel::Received& message) {
            if (!alive.expired()) handleViewerMessage(message);
        });
    }
}

void WatchChatController::disconnect()
{
    // Talkback and voice let go of the borrowed channel while it is still attached. Presence is
    // left before the channel detaches, and the client closes last, after both channels are done
    // with it.
    talkback_->detach();
    voice_->detach();
    connection_.reset(); // every callback of this connection is now inert
    if (cameraChannel_) {
        cameraChannel_->leavePresence();
        cameraChannel_->offAttachment(attachedListener_);
        cameraChannel_->unsubscribeAll();
        cameraChannel_->detach();
        cameraChannel_.reset();
    }
    if (controlChannel_) {
        controlChannel_->unsubscribeAll();
        controlChannel_->detach();
        controlChannel_.reset();
    }
    if (client_) {
        client_->close();
        client_.reset();
    }
    room_.clear();
    slug_.clear();
    seenIds_.clear();
    cameraCandidates_.clear();
    cameraMember_.reset();
    pendingReports_.clear();
    pendingOrder_.clear();
    // Only the connection flag drops; the camera and microphone flags keep their last values until
    // another report changes them. When nothing was connected, this changes nothing and onChange
    // stays silent.
    setPublished(false, cameraEnabled_, microphoneMuted_);
}

// Runs on attachment: enters presence, asks for the camera's status, then reads who is present.
// The status answer may arrive before the member list; handleCameraState() then parks it until
// pinNextCamera() picks its sender.
void WatchChatController::announceViewer(const std::shared_ptr<MessagingChannel>& channel)
{
    if (channel != cameraChannel_) return; // a channel of an earlier connect
    channel->enterPresence({{"role", "viewer"}, {"name", viewerName_}});
    channel->publish("producer:command", {{"type", "camera:requestStatus"}});
    // Who the camera is, from the members present once attached and in sync.
    const std::weak_ptr<int> alive = connection_;
    channel->presenceMembers([this, alive, channel](const std::vector<MessagingChannel::Member>& members) {
        if (!alive.expired() && channel == cameraChannel_) readMembers(members);
    });
}

void WatchChatController::handleConnectionChange(bool connected)
{
    setPublished(connected, cameraEnabled_, microphoneMuted_);
    talkback_->setConnected(connected);
    voice_->setConnected(connected);
}

void WatchChatController::handleViewerMessage(const MessagingChannel::Received& message)
{
    if (!message.data.is_object()) return;
    std::optional<CameraViewerMessage> line = CameraViewerMessage::fromPayload(message.data, env_.clock->wallNow());
    if (!line) return;
    // The id is recorded only once the payload has parsed, so a malformed message uses up no place
    // in the set. send() records its own ids too, which is why the echo of a sent line stops here.
    if (!seenIds_.insert(line->id)) return;
    if (onViewerMessage) onViewerMessage(*line);
}

void WatchChatController::handlePresence(const MessagingChannel::Member& member)
{
    if (!member.clientId || member.clientId->empty()) return;
    const std::string key = memberKey(member.clientId, member.connectionId);
    // Any event but a leave counts as presence, updates included. A member that stays but gives up
    // the camera role is therefore handled like one that left, and is removed below.
    const bool camera = hasCameraRole(member.data) && member.event != MessagingChannel::Member::Event::leave;
    auto it = std::find(cameraCandidates_.begin(), cameraCandidates_.end(), key);
    if (camera) {
        if (it == cameraCandidates_.end()) cameraCandidates_.push_back(key);
        if (!cameraMember_) pinNextCamera();
        return;
    }
    if (it == cameraCandidates_.end()) return;
    cameraCandidates_.erase(it);
    // Losing a candidate that was not pinned changes nothing else. Losing the pinned one hands
    // over to the longest-known remaining candidate, if there is one.
    if (cameraMember_ == key) {
        log::line(std::string(tag) + " camera member left: " + loggableText(key));
        cameraMember_.reset();
        pinNextCamera();
    }
}

// Adds to the candidates and never removes. Members already known from presence events keep their
// place in the order, and a camera already pinned stays pinned.
void WatchChatController::readMembers(const std::vector<MessagingChannel::Member>& members)
{
    for (const MessagingChannel::Member& member : members) {
        if (!member.clientId || member.clientId->empty() || !hasCameraRole(member.data)) continue;
        const std::string key = memberKey(member.clientId, member.connectionId);
        if (std::find(cameraCandidates_.begin(), cameraCandidates_.end(), key) == cameraCandidates_.end())
            cameraCandidates_.push_back(key);
    }
    if (!cameraMember_) pinNextCamera();
}

void WatchChatController::pinNextCamera()
{
    if (cameraCandidates_.empty()) return;
    cameraMember_ = cameraCandidates_.front();
    log::line(std::string(tag) + " camera member: " + loggableText(*cameraMember_));
    auto pending = pendingReports_.find(*cameraMember_);
    if (pending == pendingReports_.end()) return;
    // Taken out of the map before it is applied, because applying it runs the owner's callbacks.
    // One of them may call disconnect(), which clears the map, and the report must outlive that.
    const nlohmann::json report = std::move(pending->second);
    pendingReports_.erase(pending);
    std::erase(pendingOrder_, *cameraMember_);
    applyCameraState(report);
}

void WatchChatController::handleCameraState(const MessagingChannel::Received& message)
{
    if (!message.data.is_object()) return;
    const std::string sender = memberKey(message.clientId, message.connectionId);
    if (cameraMember_) {
        if (sender == *cameraMember_) {
            applyCameraState(message.data);
        } else {
            log::line(std::string(tag) + " camera state ignored from " + loggableText(sender) + ": not the camera");
        }
        return;
    }
    // Nobody known as the camera yet: keep the newest report of this sender until presence says.
    if (!message.clientId || message.clientId->empty()) return;
    // A repeated report from a known sender overwrites the old one and keeps its place. With the
    // capacity of 8, a ninth sender pushes the order to 9, so the first sender's report is dropped
    // before the new one is stored and the map stays at 8.
    if (!pendingReports_.count(sender)) {
        pendingOrder_.push_back(sender);
        if (pendingOrder_.size() > pendingReportCapacity) {
            pendingReports_.erase(pendingOrder_.front());
            pendingOrder_.erase(pendingOrder_.begin());
        }
    }
    pendingReports_[sender] = message.data;
}

// A flag that is missing or not a boolean keeps its current value. The flags are published first,
// so the callbacks below already see them updated. A recognised "sharingState" then decides alone:
// the streaming flag and the last action are not looked at.
void WatchChatController::applyCameraState(const nlohmann::json& data)
{
    bool enabled = cameraEnabled_, muted = microphoneMuted_;
    if (const nlohmann::json* v = valueAt(data, "cameraEnabled"); v && v->is_boolean()) enabled = v->get<bool>();
    if (const nlohmann::json* v = valueAt(data, "isAudioMuted"); v && v->is_boolean()) muted = v->get<bool>();
    setPublished(isConnected_, enabled, muted);

    if (const nlohmann::json* v = valueAt(data, "sharingState"); v && v->is_string()) {
        if (std::optional<CameraSharingState> state = sharingStateFrom(v->get<std::string>())) {
            if (onSharingState) onSharingState(*state);
            return;
        }
    }
    const nlohmann::json* streaming = valueAt(data, "isStreaming");
    if (!streaming || !streaming->is_boolean()) return;
    if (streaming->get<bool>()) {
        if (onCameraStarted) onCameraStarted();
        return;
    }
    // Not streaming is not enough to end the viewing. Only a report that also names a local or
    // remote stop does; with another action, or none, no callback runs.
    const nlohmann::json* action = valueAt(data, "lastControlAction");
    if (action && action->is_string()) {
        const std::string& a = action->get_ref<const std::string&>();
        if ((a == "localStop" || a == "remoteStop") && onCameraEnded) onCameraEnded();
    }
}

std::optional<CameraViewerMessage> WatchChatController::send(const std::string& message, const std::string& name)
{
    const std::string text = trimmedText(message);
    if (text.empty() || room_.empty() || (!cameraChannel_ && !controlChannel_)) return std::nullopt;

    const std::string trimmedName = trimmedText(name);
    // A changed name is also put into presence, but it is not written to the user defaults here.
    // An empty name stays empty there, while the line itself goes out as "Viewer" with the initial
    // made from that.
    if (trimmedName != viewerName_) {
        viewerName_ = trimmedName;
        if (cameraChannel_) cameraChannel_->updatePresence({{"role", "viewer"}, {"name", viewerName_}});
    }
    const std::string sentName = trimmedName.empty() ? "Viewer" : trimmedName;
    std::string initial = upperCasedFirstCharacter(sentName);
    if (initial.empty()) initial = "?";

    // At 1700000000000 ms with the nonce 42 the id is "watch-1700000000000-42". The nonce
    // separates lines sent within the same millisecond.
    std::string id = "watch-";
    id += std::to_string(unixMillis(*env_.clock));
    id += '-';
    id += std::to_string(env_.lineNonce());
    const nlohmann::json payload = {{"id", id},         {"room", room_},    {"name", sentName},
                                    {"initial", initial}, {"message", text}, {"ts", unixMillis(*env_.clock)}};
    // Recorded before publishing, so that an echo finds the id already known however soon it
    // arrives.
    seenIds_.insert(id);
    if (cameraChannel_) cameraChannel_->publish("camera:viewerMessage", payload);
    if (controlChannel_) controlChannel_->publish("router:viewerMessage", payload);
    // Built from the payload by the same parser as received lines, so the sender's own line takes
    // the form the others see.
    return CameraViewerMessage::fromPayload(payload, env_.clock->wallNow());
}

std::string WatchChatController::roomForPath(std::string_view path)
{
    std::string room = FeedDiscovery::normalizedPath(path);
    constexpr std::string_view prefix = "kivo-camera/";
    constexpr std::string_view suffix = "/live";
    // The suffix is tested on what the prefix leaves: "kivo-camera/studio/live" becomes "studio",
    // but "kivo-camera/live" becomes "live", which no longer has the slash that the suffix needs.
    if (room.starts_with(prefix)) room.erase(0, prefix.size());
    if (room.ends_with(suffix)) room.erase(room.size() - suffix.size());
    return room;
}

std::string WatchChatController::slugForPath(std::string_view room)
{
    std::size_t start = 0;
    while (start < room.size()) {
        std::size_t end = room.find('/', start);
        if (end == std::string_view::npos) end = room.size();
        // Empty pieces are skipped, so "//Studio/Main" moves the start from 0 to 1 to 2 and
        // returns "studio".
        if (end > start) {
            std::string piece(room.substr(start, end - start));
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values, which bytes outside ASCII can have where char is signed.
            for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return piece;
        }
        start = end + 1;
    }
    return {};
}

// The one place that changes the three published values. All are stored before onChange runs, so a
// listener never sees a half-made change, and a call that changes nothing is silent.
void WatchChatController::setPublished(bool connected, bool cameraEnabled, bool microphoneMuted)
{
    if (connected == isConnected_ && cameraEnabled == cameraEnabled_ && microphoneMuted == microphoneMuted_) return;
    isConnected_ = connected;
    cameraEnabled_ = cameraEnabled;
    microphoneMuted_ = microphoneMuted;
    if (onChange) onChange();
}

} // namespace velmora
