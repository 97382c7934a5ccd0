// What the camera says about itself in presence on the watch channel "kivo:watch:" + its
// six-digit device code while it streams: viewers who type that code find its room and the
// path of its stream there.
//
// A pure function; the controller calls it on the main thread.
#pragma once

#include "Velmora/media/VideoOrientation.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct WatchPresenceFacts {
    std::string devicePin;
    std::string roomName;
    std::string studioName;
    std::optional<std::string> childCameraName;
    /// The playback (WHEP) address of the stream.
    std::string whepURL;
    /// The path the camera publishes on the media server (its stream id without
    /// "publish:"); empty when it has none.
    std::string streamPath;
    std::string deviceLabel;
    std::optional<VideoOrientation> orientation;
    std::int64_t tsMillis = 0;
};

/// "code", "room", "studio", "whep", "streaming" (true), "deviceLabel", "ts", "streamPath"
/// (when there is one), "camera" (with a child camera) and "orientation" ("portrait" or
/// "landscape", when known).
nlohmann::json watchPresenceData(const WatchPresenceFacts& facts);

} // namespace velmora
