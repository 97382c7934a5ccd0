/*
 * Splits a room name into studio and child camera, and publishes that camera's identity and state
 * through the owner's hooks. setRoom() drops the attachment, so channelAttached() has to follow it
 * before anything goes out. From then on the heartbeat, roster requests and direct calls share
 * publishCameraState(). canPublish() guards every publish, and identity() depends on that guard
 * because it dereferences the child camera name unchecked.
 */
#include "Velmora/control/StudioRoster.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/ably/Message.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace velmora {
namespace {

std::vector<std::string> pieces(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further slash the piece runs to the end of the text. For "a//b" the loop takes
        // "a", skips the empty piece at 2, takes "b" up to 4, then sets start to 5 and ends.
        const std::size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

} // namespace

RoomParts parseRoom(const std::string& room)
{
    const std::vector<std::string> parts = pieces(trimmedText(room));
    RoomParts result;
    if (parts.empty()) return result;
    result.studioName = parts[0];
    if (parts.size() > 1) {
        std::string child = parts[1];
        // Joining the pieces again also removes doubled and trailing slashes: "acme//a/b/" gives
        // the child "a/b".
        for (std::size_t i = 2; i < parts.size(); ++i) child += "/" + parts[i];
        result.childCameraName = std::move(child);
    }
    return result;
}

std::optional<std::string> studioSlot(const std::optional<std::string>& redeemedStreamId)
{
    if (!redeemedStreamId) return std::nullopt;
    const std::vector<std::string> parts = pieces(*redeemedStreamId);
    if (parts.empty()) return std::nullopt;
    return parts.back();
}

StudioRoster::StudioRoster(Clock& clock, Timer::Executor executor, Hooks hooks)
    : clock_(clock), executor_(std::move(executor)), hooks_(std::move(hooks))
{
}

void StudioRoster::setRoom(const std::string& room, const std::string& deviceLabel)
{
    // Stops the old heartbeat before the room changes, so it cannot announce the new room on a
    // channel that has not attached yet.
    channelLost();
    room_ = room;
    deviceLabel_ = deviceLabel;
    parts_ = parseRoom(room);
}

std::optional<std::string> StudioRoster::channelName() const
{
    if (!parts_.childCameraName) return std::nullopt;
    return AblyConfiguration::studioChannelPrefix + parts_.studioName;
}

void StudioRoster::channelAttached()
{
    // Has to be set first: startHeartbeat() and canPublish() both refuse while it is false.
    attached_ = true;
    startHeartbeat();
    if (hooks_.syncCaptureContext) hooks_.syncCaptureContext();
    publishCameraState(std::nullopt, true);
}

void StudioRoster::connectionRestored()
{
    if (attached_) startHeartbeat();
}

void StudioRoster::channelLost()
{
    attached_ = false;
    heartbeat_.reset();
}

void StudioRoster::startHeartbeat()
{
    // Assigning the new timer below destroys a running one, so a repeated attach or a restored
    // connection restarts the interval instead of doubling the heartbeats.
    if (!parts_.childCameraName || !attached_) return;
    // The roster sees the camera every 4 s whether or not anything changed.
    heartbeat_ = std::make_unique<Timer>(clock_, executor_, heartbeatInterval, true,
                                         [this] { publishCameraState(std::nullopt, true); });
}

void StudioRoster::handleMessage(const ably::Message& message, const std::string& ownClientId)
{
    if (message.clientId == ownClientId || message.name != "studio:requestRoster") return;
    if (!canPublish()) return;
    if (hooks_.syncCaptureContext) hooks_.syncCaptureContext();
    publishCameraState(std::nullopt, true);
}

bool StudioRoster::canPublish() const
{
    return attached_ && parts_.childCameraName && !parts_.studioName.empty() && !room_.empty();
}

nlohmann::json StudioRoster::identity() const
{
    nlohmann::json data = nlohmann::json::object();
    data["room"] = room_;
    data["studio"] = parts_.studioName;
    data["cameraKey"] = *parts_.childCameraName;
    data["cameraLabel"] = *parts_.childCameraName;
    data["deviceLabel"] = deviceLabel_;
    data["cameraOnline"] = true;
    data["ts"] = hooks_.nowMillis();
    const std::optional<std::string> streamId = hooks_.redeemedStreamId ? hooks_.redeemedStreamId() : std::nullopt;
    if (streamId) {
        data["streamId"] = *streamId;
        // An id made only of slashes, such as "/", has no last piece and is sent without a slot.
        if (std::optional<std::string> slot = studioSlot(streamId)) data["slot"] = *slot;
    }
    return data;
}

void StudioRoster::publishCameraState(std::optional<nlohmann::json> state, bool announce)
{
    if (!canPublish()) return;
    nlohmann::json data = state ? std::move(*state) : hooks_.stateDictionary();
    // update() throws on a string or an array, so a state that is not an object is replaced by an
    // empty one and the identity still goes out.
    if (!data.is_object()) data = nlohmann::json::object();
    // Merged last, so the identity wins over keys of the same name in the state.
    data.update(identity());
    hooks_.publish("studio:cameraState", data);
    if (announce) publishConnected();
}

void StudioRoster::publishConnected()
{
    if (!canPublish()) return;
    hooks_.publish("studio:cameraConnected", identity());
}

void StudioRoster::publishViewerMessage(const nlohmann::json& data)
{
    if (!canPublish() || !data.is_object()) return;
    nlohmann::json out = data;
    const nlohmann::json* ts = valueAt(data, "ts");
    out["room"] = room_;
    out["studio"] = parts_.studioName;
    out["cameraKey"] = *parts_.childCameraName;
    // A time found in the viewer's line is kept; the current time only fills in for a missing one.
    // Room, studio and camera key are overwritten in any case.
    out["ts"] = ts ? *ts : nlohmann::json(hooks_.nowMillis());
    hooks_.publish("studio:viewerMessage", out);
}

} // namespace velmora
