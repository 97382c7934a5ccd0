// One chat line of a viewer, parsed from the data of a "camera:viewerMessage" message; the
// screens also make lines of this type from presence notices.
#pragma once

#include "base/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace velmora {

struct CameraViewerMessage {
    /// The most characters of a line kept (what senders cut to).
    static constexpr std::size_t messageLimit = 2000;

    std::string id;
    std::string senderName;
    /// One upper-cased character, or "?".
    std::string senderInitial;
    /// Trimmed; never empty in a parsed line.
    std::string message;
    Clock::WallTime timestamp;
    bool isPresenceNotice = false;

    bool operator==(const CameraViewerMessage&) const = default;

    /// The line a message's data holds (name and text cleaned as peer text, the text cut to
    /// messageLimit); none without text under "message". `now` stamps a
    /// line without a numeric "ts" and makes the id of one without an "id".
    static std::optional<CameraViewerMessage> fromPayload(const nlohmann::json& payload, Clock::WallTime now);
};

/// The first character of UTF-8 text in upper case; empty for empty text.
std::string upperCasedFirstCharacter(const std::string& text);

} // namespace velmora
