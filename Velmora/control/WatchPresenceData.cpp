#include "Velmora/control/WatchPresenceData.h"

#include <nlohmann/json.hpp>

namespace velmora {

nlohmann::json watchPresenceData(const WatchPresenceFacts& f)
{
    nlohmann::json data = nlohmann::json::object();
    data["code"] = f.devicePin;
    data["room"] = f.roomName;
    data["studio"] = f.studioName;
    data["whep"] = f.whepURL;
    data["streaming"] = true;
    data["deviceLabel"] = f.deviceLabel;
    data["ts"] = f.tsMillis;
    // The resolver reads the published path from here: a camera of a shared session
    // publishes under its stream id, not under "kivo-camera/" + room + "/live".
    if (!f.streamPath.empty()) data["streamPath"] = f.streamPath;
    if (f.childCameraName) data["camera"] = *f.childCameraName;
    if (f.orientation) data["orientation"] = *f.orientation == VideoOrientation::portrait ? "portrait" : "landscape";
    return data;
}

} // namespace velmora
